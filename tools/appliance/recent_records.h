// tools/appliance/recent_records.h: the request records a service keeps in memory for tests,
// bounded: any peer can send request after request, authenticated or not, so only the most
// recent are kept (the request logs on disk are bounded logs of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace appliance {

// What each service keeps of its request records.
constexpr size_t kRequestsKept = size_t{1} << 16;

template <class Record>
class RecentRecords {
public:
    // Once `kept` records are held, the older half of them goes.
    explicit RecentRecords(size_t kept) : kept_(kept) {}

    void add(Record record) {
        if (records_.size() >= kept_)
            records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(kept_ / 2));
        records_.push_back(std::move(record));
        ++added_;
    }
    // The number of the next record, from 1 in arrival order; numbers go on past the records
    // dropped.
    uint64_t next() const { return added_ + 1; }
    const std::vector<Record> &all() const { return records_; }

private:
    size_t kept_;
    uint64_t added_ = 0;
    std::vector<Record> records_;
};

}  // namespace appliance
