#!/usr/bin/python3
"""A smart meter's P1 port, simulated on a pseudo-terminal: prints the terminal's path, then
writes a telegram with its CRC-16/ARC every second, the consumed power moving up and down.

    p1-meter.py LINK    (LINK becomes a symbolic link to the terminal, e.g. /dev/ttyUSB0)
"""
import os
import signal
import sys
import time
import tty

signal.signal(signal.SIGINT, signal.SIG_DFL)


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def telegram(tick):
    watts = 200 + (tick * 50) % 1500
    energy = 1234.567 + tick * 0.001
    body = ("/SIM5\\2SIMULATED-P1\r\n\r\n"
            "1-3:0.2.8(50)\r\n"
            "0-0:1.0.0(%sW)\r\n"
            "0-0:96.1.1(20261214000001)\r\n"
            "1-0:1.8.1(%010.3f*kWh)\r\n"
            "1-0:1.8.2(000100.000*kWh)\r\n"
            "1-0:2.8.1(000010.000*kWh)\r\n"
            "1-0:2.8.2(000020.000*kWh)\r\n"
            "1-0:1.7.0(%06.3f*kW)\r\n"
            "1-0:2.7.0(00.000*kW)\r\n"
            "!") % (time.strftime("%y%m%d%H%M%S", time.localtime()), energy, watts / 1000.0)
    data = body.encode("ascii")
    return data + ("%04X\r\n" % crc16(data)).encode("ascii")


master, slave = os.openpty()
tty.setraw(slave)
name = os.ttyname(slave)
link = sys.argv[1]
if os.path.lexists(link):
    os.unlink(link)
os.symlink(name, link)
print("meter on %s as %s" % (name, link), flush=True)
tick = 0
while True:
    os.write(master, telegram(tick))
    tick += 1
    time.sleep(1)
