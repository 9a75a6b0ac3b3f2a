// Fuzzes what the plug-in makes of names and tags the appliance sends back: stored object
// names read into query records (db2::Path::read_backup), the timestamps and log numbers that
// the lookups sort and filter by, backup type names, and BLOB tag texts of the store glue.
// Whatever the text, each either works or fails with its exception, never a crash.
//
// Input: names separated by line feeds (at most 64 of them); each is also tried as a BLOB tag.
#include <stdint.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dunmere/api/zeda2.h"
#include "inc/common/pgnzeda.h"
#include "inc/db2/db2_context.h"
#include "inc/db2/db2_path.h"

namespace {

template <class F>
void tolerate(F f) {
    try {
        f();
    } catch (const std::exception &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The tag conversion belongs to the store client; its stand-in converts once initialised.
    char *error = nullptr;
    if (zeda2_initialize("ZEDA_QFS", &error) != 0) zeda2_error_text_free(error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> names;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty() && names.size() < 64) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }

    db2::Log_Query_Filter filter;
    filter.any_chain = !names.empty() && names.front().size() % 2 == 0;
    for (const std::string &name : names) {
        db2VendorQueryInfo info{};
        tolerate([&] { db2::Path::read_backup(name, &info); });
        tolerate([&] { (void)db2::get_timestamp(name); });
        tolerate([&] { (void)filter("*", name); });
        uint32_t code = 0;
        std::string hex;
        (void)db2::backup_type_from_name(name, code);
        (void)db2::backup_type_hex(hex, name);

        zeda_tag_buffer tag;
        try {
            zeda_tag_from_text(tag, name);
            zeda_tag_buffer copy = tag;
            if (!(copy == tag)) abort();
        } catch (const std::system_error &) {
        }
    }
    // The lookups sort what they found; a name that does not read fails the sort.
    for (auto less : {db2::backup_comp, db2::image_comp, db2::log_name_comp}) {
        std::vector<std::string> sorted = names;
        tolerate([&] { std::sort(sorted.begin(), sorted.end(), less); });
    }
    return 0;
}
