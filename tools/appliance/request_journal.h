// tools/appliance/request_journal.h: what a service keeps of its faults and its requests. The
// faults, from the configuration and from tests while the service runs, change or withhold the
// answers to the requests they match; the request records say, in arrival order, what the
// service was sent and how it answered (the most recent ones only, recent_records.h). The
// serving threads take faults and add records while tests read and change them: one lock holds
// both.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "tools/appliance/recent_records.h"

namespace appliance {

// Fault: a fault of the service's configuration (tools/appliance/config.h), with its `after`
// (matching requests to let pass first) and `times` (how often it applies; negative: always).
// Record: a request record with its `sequence`.
template <class Fault, class Record>
class RequestJournal {
public:
    explicit RequestJournal(std::vector<Fault> faults) : faults_(std::move(faults)) {}
    RequestJournal(const RequestJournal &) = delete;
    RequestJournal &operator=(const RequestJournal &) = delete;

    void add_fault(const Fault &fault) {
        std::lock_guard<std::mutex> guard(mutex_);
        faults_.push_back(fault);
    }
    void clear_faults() {
        std::lock_guard<std::mutex> guard(mutex_);
        faults_.clear();
    }

    // The first fault that `matches` (a test of a fault: whether it is for the request), not used
    // up, and past the requests it lets pass, counted as taken; a matching fault that still lets
    // requests pass counts this one instead.
    template <class Matches>
    bool take_fault(const Matches &matches, Fault &out) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (Fault &fault : faults_) {
            if (fault.times == 0 || !matches(fault)) continue;
            if (fault.after > 0) {
                --fault.after;
                continue;
            }
            out = fault;
            if (fault.times > 0) --fault.times;
            return true;
        }
        return false;
    }

    // Numbers the record (in arrival order, from 1) and keeps it; the record as kept.
    Record add(Record record) {
        std::lock_guard<std::mutex> guard(mutex_);
        record.sequence = records_.next();
        records_.add(record);
        return record;
    }
    std::vector<Record> records() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_.all();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    RecentRecords<Record> records_{kRequestsKept};
};

}  // namespace appliance
