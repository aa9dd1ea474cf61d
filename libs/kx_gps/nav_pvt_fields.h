// The NAV-PVT fields a receiver object mirrors as attributes of the same
// name, unscaled, as the UBX reader names them.
#pragma once

#include <cstddef>

namespace kx_gps {

// Set to -1 at construction, after the position attributes.
constexpr const char *kNavPvtFields[] = {
    "fullyResolved", "validMag",      "tAcc",          "fixType", "gnssFixOk", "difSoln", "psmState",
    "headVehValid",  "carrSoln",      "confirmedAvai", "confirmedDate", "confirmedTime", "numSV",  "height",
    "hMSL",          "hAcc",          "vAcc",          "velN",    "velE",      "velD",    "sAcc",
    "pDOP",          "reserved1",     "headVeh",       "magDec",  "magAcc",
};
constexpr std::size_t kNavPvtFieldCount = sizeof(kNavPvtFields) / sizeof(kNavPvtFields[0]);

// Copied from each accepted message, in this order, when the message has them.
constexpr const char *kMotionFields[] = {"gSpeed", "headMot", "headAcc"};

}  // namespace kx_gps
