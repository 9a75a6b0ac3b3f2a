// dunmere/lib/dun_wrapper_counted.h: the I/O statistics record that one counted wrapper call
// fills; it is merged into the store's statistics (when the caller gave them) as it goes.
// Private to the wrapper family.
#pragma once
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/io_stat.h"

namespace dun {

class WrapperCount {
public:
    WrapperCount(dun_statistics_t *statistics, log_t *log) : statistics_(statistics), log_(log) {
        iostat_init(&record_);
    }
    ~WrapperCount() {
        if (statistics_ != nullptr) dun_statistics_merge_iostat(statistics_, log_, &record_);
        iostat_fini(&record_);
    }
    WrapperCount(const WrapperCount &) = delete;
    WrapperCount &operator=(const WrapperCount &) = delete;
    iostat_t *get() { return &record_; }

private:
    dun_statistics_t *statistics_;
    log_t *log_;
    iostat_t record_;
};

}  // namespace dun
