#!/usr/bin/python3
"""A Modbus TCP server on Debian's pymodbus, for regscan's tests.

    modbus-server.py PORT [UNIT...]

Listens on 127.0.0.1:PORT (0 picks a free port) with one slave per unit (default: 1) whose input
and holding registers 0..9999 all hold 0, and prints "port N" once it listens. A unit not listed
never answers. Commands on standard input, one per line, each answered with "ok":
    set UNIT h|i ADDRESS WORD...   stores the words from the address on
    fail UNIT h|i ADDRESS          reads touching the address get the exception "illegal data address"
    mute UNIT h|i ADDRESS          reads touching the address get no answer at all
    late UNIT h|i ADDRESS SECONDS  answers to reads touching the address leave that many seconds late
    heal                           no more failing, mute or late ones
    garbage on|off                 every answer is replaced by bytes that are not a Modbus answer
    reset on|off                   every request is answered by resetting its connection
    count                          prints "count N": the requests served so far
    connects                       prints "connects N": the connections accepted so far
    drop                           resets every open connection (the server goes on listening)
    metering PATH                  serves the metering socket PATH too (taking the path over): reads
                                   every connection to its end of stream; every request first looks
                                   whether a reading's stream that carried bytes is still open
    readings                       prints "readings N overtaken M": the streams that ended, and the
                                   requests that came while one was still open
End of input ends the server.
"""
import asyncio
import os
import socket
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusTcpServer

FAILING = set()  # (unit, table, address)
MUTE = set()  # (unit, table, address)
LATE = {}  # (unit, table, address): seconds
STATE = {"garbage": False, "reset": False, "count": 0, "connects": 0}
METERING = {"listener": None, "open": [], "ended": 0, "overtaken": 0}  # open: [connection, bytes so far]


class Block(ModbusSequentialDataBlock):
    def __init__(self, unit, table):
        super().__init__(0, [0] * 10000)
        self.unit = unit
        self.table = table

    def validate(self, address, count=1):
        STATE["count"] += 1
        for a in range(address, address + count):
            if (self.unit, self.table, a) in FAILING:
                return False
        return super().validate(address, count)


def touched(request, addresses):
    """The entries of `addresses` (a set or dict of (unit, table, address)) that the read touches."""
    table = {3: "h", 4: "i"}.get(request.function_code)
    first = getattr(request, "address", 0)
    count = getattr(request, "count", 1)
    return [key for key in ((request.unit_id, table, a) for a in range(first, first + count)) if key in addresses]


def meteringTakeWhatArrived():
    """Accepts the waiting connections and reads what has arrived, without waiting: a stream whose end
    is already in the socket counts as ended, whenever this process gets to it."""
    listener = METERING["listener"]
    if listener is None:
        return
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            break
        connection.setblocking(False)
        METERING["open"].append([connection, b""])
    for stream in list(METERING["open"]):
        while True:
            try:
                chunk = stream[0].recv(65536)
            except BlockingIOError:
                break
            if not chunk:
                stream[0].close()
                METERING["open"].remove(stream)
                METERING["ended"] += 1
                break
            stream[1] += chunk


def meteringBeforeRequest():
    meteringTakeWhatArrived()
    if any(data for _, data in METERING["open"]):
        METERING["overtaken"] += 1


def meteringListen(path):
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    listener.setblocking(False)
    METERING["listener"] = listener


execute = ModbusConnectedRequestHandler.execute
connection_made = ModbusConnectedRequestHandler.connection_made


def counted(handler, transport):
    STATE["connects"] += 1
    connection_made(handler, transport)


def reset(handler):
    """Closes the connection with a reset (RST), not an orderly end of stream."""
    handler.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                          struct.pack("ii", 1, 0))
    handler.transport.abort()


def mutedOrLate(handler, request, *addr):
    meteringBeforeRequest()
    if STATE["reset"]:
        reset(handler)
        return
    if touched(request, MUTE):
        return
    delay = max((LATE[key] for key in touched(request, LATE)), default=0)
    if delay > 0:
        asyncio.get_running_loop().call_later(delay, execute, handler, request, *addr)
    else:
        execute(handler, request, *addr)


ModbusConnectedRequestHandler.execute = mutedOrLate
ModbusConnectedRequestHandler.connection_made = counted


def manipulate(response):
    if STATE["garbage"]:
        return b"\x13\x37garbage, not modbus\xff\x00", True
    return response, False


async def commands(slaves, server):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        words = line.decode().split()
        if not words:
            continue
        if words[0] == "set":
            unit, table, address = int(words[1]), words[2], int(words[3])
            key = "h" if table == "h" else "i"
            slaves[unit].store[key].setValues(address, [int(w, 0) for w in words[4:]])
        elif words[0] == "fail":
            FAILING.add((int(words[1]), words[2], int(words[3])))
        elif words[0] == "mute":
            MUTE.add((int(words[1]), words[2], int(words[3])))
        elif words[0] == "late":
            LATE[(int(words[1]), words[2], int(words[3]))] = float(words[4])
        elif words[0] == "heal":
            FAILING.clear()
            MUTE.clear()
            LATE.clear()
        elif words[0] == "garbage":
            STATE["garbage"] = words[1] == "on"
        elif words[0] == "reset":
            STATE["reset"] = words[1] == "on"
        elif words[0] == "drop":
            for handler in list(server.active_connections.values()):
                handler.transport.abort()
        elif words[0] == "count":
            print("count %d" % STATE["count"], flush=True)
        elif words[0] == "metering":
            meteringListen(words[1])
        elif words[0] == "readings":
            meteringTakeWhatArrived()
            print("readings %d overtaken %d" % (METERING["ended"], METERING["overtaken"]), flush=True)
        elif words[0] == "connects":
            print("connects %d" % STATE["connects"], flush=True)
        print("ok", flush=True)


async def main():
    port = int(sys.argv[1])
    units = [int(u) for u in sys.argv[2:]] or [1]
    slaves = {}
    for unit in units:
        slaves[unit] = ModbusSlaveContext(hr=Block(unit, "h"), ir=Block(unit, "i"), zero_mode=True)
    context = ModbusServerContext(slaves=slaves, single=False)
    server = ModbusTcpServer(context, address=("127.0.0.1", port), allow_reuse_address=True,
                             response_manipulator=manipulate)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("port %d" % server.server.sockets[0].getsockname()[1], flush=True)
    await commands(slaves, server)
    task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
