#pragma once

// Telegrams as a smart meter's P1 port sends them, with their CRC-16/ARC (computed apart from the
// code under test). Shared by the tests, the benchmark and the fuzz target's seeds.

namespace p1Test {

// 34 lines, 842 bytes: a three-phase meter with a gas meter behind it.
constexpr char telegram[] =
    "/TST5\\2TEST-METER-01\r\n\r\n"
    "1-3:0.2.8(50)\r\n"
    "0-0:1.0.0(221101090000W)\r\n"
    "0-0:96.1.1(12345678901234567890)\r\n"
    "1-0:1.8.1(001234.567*kWh)\r\n"
    "1-0:1.8.2(002345.678*kWh)\r\n"
    "1-0:2.8.1(000012.345*kWh)\r\n"
    "1-0:2.8.2(000023.456*kWh)\r\n"
    "0-0:96.14.0(0002)\r\n"
    "1-0:1.7.0(01.250*kW)\r\n"
    "1-0:2.7.0(00.000*kW)\r\n"
    "0-0:96.7.21(00010)\r\n"
    "0-0:96.7.9(00004)\r\n"
    "1-0:99.97.0(2)(0-0:96.7.19)(221001120000S)(0000001234*s)(220501080000S)(0000000321*s)\r\n"
    "1-0:32.32.0(00002)\r\n"
    "1-0:52.32.0(00001)\r\n"
    "1-0:72.32.0(00000)\r\n"
    "0-0:96.13.0()\r\n"
    "1-0:32.7.0(229.0*V)\r\n"
    "1-0:52.7.0(230.5*V)\r\n"
    "1-0:72.7.0(231.2*V)\r\n"
    "1-0:31.7.0(002*A)\r\n"
    "1-0:51.7.0(001*A)\r\n"
    "1-0:71.7.0(002*A)\r\n"
    "1-0:21.7.0(00.450*kW)\r\n"
    "1-0:41.7.0(00.300*kW)\r\n"
    "1-0:61.7.0(00.500*kW)\r\n"
    "1-0:22.7.0(00.000*kW)\r\n"
    "1-0:42.7.0(00.000*kW)\r\n"
    "1-0:62.7.0(00.000*kW)\r\n"
    "0-1:24.1.0(003)\r\n"
    "0-1:96.1.0(4730303339303031363532303530323136)\r\n"
    "0-1:24.2.1(221101085500W)(01234.567*m3)\r\n"
    "!B845\r\n";

// Its reading in the time zone below (09:00 local is 08:00 UTC in November).
constexpr char telegramJson[] =
    R"({"id":"12345678901234567890","lastChanged":"2022-11-01T08:00:00.000Z","powerConsumed":1250.0,)"
    R"("t1EnergyConsumed":4444441200.0,"t1EnergyProduced":44442000.0,"t2EnergyConsumed":8444440800.0,)"
    R"("t2EnergyProduced":84441600.0})";

// A short one with a COSEM time stamp and power fed in.
constexpr char cosemTelegram[] =
    "/TST5\\2TEST-METER-01\r\n\r\n"
    "0-0:1.0.0(07E60B01020A0000FF8000)\r\n"
    "0-0:96.1.1(87654321)\r\n"
    "1-0:1.7.0(00.000*kW)\r\n"
    "1-0:2.7.0(03.125*kW)\r\n"
    "1-0:2.8.1(000100.000*kWh)\r\n"
    "!6056\r\n";

constexpr char cosemTelegramJson[] =
    R"({"id":"87654321","lastChanged":"2022-11-01T09:00:00.000Z","powerProduced":3125.0,)"
    R"("t1EnergyProduced":360000000.0})";

// CRC right, time stamp wrong (month 13): dropped and counted, never the end of the program.
constexpr char badTimeTelegram[] = "/X\r\n0-0:1.0.0(221301090000W)\r\n1-0:1.7.0(01.250*kW)\r\n!4170\r\n";

// The time zone of the tests: central European, as POSIX rules, so no zone database is needed.
constexpr char timeZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace p1Test
