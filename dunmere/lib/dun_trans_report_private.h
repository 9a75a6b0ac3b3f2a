// dunmere/lib/dun_trans_report_private.h: The report transactions: the report names on the wire
// and the field forms both halves use. Included by the transaction's client half and its server
// half (_server.cpp) alone.
#pragma once
#include <stdint.h>

#include <string>

#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_report.h"

constexpr uint64_t kTransReportTimesSize = 16;

struct trans_report_wire_name {
    uint32_t kind;
    const char *name;
};

constexpr trans_report_wire_name kTransReportWireNames[] = {
    {DUN_REPORT_TYPE_SUMMARY, "Sum"},   {DUN_REPORT_TYPE_QUICK, "Quick"}, {DUN_REPORT_TYPE_INDEX, "IndexTree"},
    {DUN_REPORT_TYPE_SETTINGS, "Settings"}, {DUN_REPORT_TYPE_FULL, "Full"},  {DUN_REPORT_TYPE_STATS, "Stats"},
};

inline std::string trans_report_u32_bytes(uint32_t value) {
    uint8_t bytes[4];
    dun_put_be32(bytes, value);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}
