// Cutting a block in segments at once, and taking the workers' cuts over at the seams.
#include "lib_trelmoor_c/blocklets_cut.h"

#include <algorithm>
#include <vector>

#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/trm_work_ring.h"

struct blocklets_cutters {
    struct Slot {
        const uint8_t *data = nullptr;
        uint64_t length = 0;          // of the whole block: a cut near a segment's end sees past it
        uint64_t start = 0;
        uint64_t stop = 0;            // the cutting ends with the first cut at or past this offset
        void (*check)(uint64_t, uint64_t, uint64_t, uint64_t) = nullptr;
        std::vector<uint64_t> cuts;   // the start, then each blocklet's end, ascending
    };

    blocklet_parser_t *parser;                // the caller's
    std::vector<blocklet_parser_t *> copies;  // worker i cuts with copies[i]; made on the caller's thread
    trm::WorkRing<Slot> ring;

    blocklets_cutters(blocklet_parser_t *owner, uint32_t threads)
        : parser(owner), copies(threads, nullptr), ring(threads, [this](Slot &slot, bool wanted, unsigned thread) {
              if (wanted) cut_segment(slot, thread == trm::WorkRing<Slot>::kHelper ? parser : copies[thread]);
              return false;
          }) {}

    static void cut_segment(Slot &slot, blocklet_parser_t *with) {
        const uint64_t minimum = blocklet_parser_get_minimum(with);
        const uint64_t maximum = blocklet_parser_get_maximum(with);
        slot.cuts.clear();
        slot.cuts.push_back(slot.start);
        for (uint64_t p = slot.start; p < slot.length && p < slot.stop;) {
            const uint64_t r = slot.length - p;
            const uint64_t n = blocklet_parser_parse(with, slot.data + p, r);
            slot.check(n, r, minimum, maximum);
            p += n;
            slot.cuts.push_back(p);
        }
    }

    // The copies cut as the caller's parser does now: made again when its lengths changed.
    void refresh_copies() {
        for (blocklet_parser_t *&copy : copies) {
            if (copy != nullptr && blocklet_parser_get_minimum(copy) == blocklet_parser_get_minimum(parser) &&
                blocklet_parser_get_mean(copy) == blocklet_parser_get_mean(parser) &&
                blocklet_parser_get_maximum(copy) == blocklet_parser_get_maximum(parser)) {
                continue;
            }
            if (copy != nullptr) blocklet_parser_destroy(copy);
            copy = blocklet_parser_clone(parser);
        }
    }

    ~blocklets_cutters() {
        ring.stop_and_join();
        for (blocklet_parser_t *copy : copies) {
            if (copy != nullptr) blocklet_parser_destroy(copy);
        }
    }
};

blocklets_cutters_t *blocklets_cutters_create(blocklet_parser_t *parser, uint32_t threads) {
    if (threads == 0) return nullptr;
    auto *cutters = new blocklets_cutters(parser, threads);
    cutters->refresh_copies();
    // Started as the package's own threads are: their stacks, and a thread record each.
    const unsigned started = cutters->ring.start(threads, "blocklets_cut_", TRM_THREAD_STACK_SIZE, true);
    if (started == 0) {
        delete cutters;
        return nullptr;
    }
    return cutters;
}

void blocklets_cutters_destroy(blocklets_cutters_t *cutters) { delete cutters; }

uint64_t blocklets_cutters_segments(const blocklets_cutters_t *cutters, uint64_t length, uint64_t segment) {
    if (cutters == nullptr || cutters->parser->function == pf_fixed || segment == 0) return 1;
    return std::min<uint64_t>(cutters->ring.workers() + 1, std::max<uint64_t>(length / segment, 1));
}

void blocklets_cutters_cut(blocklets_cutters_t *cutters, const uint8_t *data, uint64_t length, uint64_t segments,
                           void (*record)(void *context, uint64_t offset, uint64_t length),
                           void (*check)(uint64_t cut, uint64_t remaining, uint64_t minimum, uint64_t maximum),
                           void *context) {
    TRM_ASSERT(segments >= 2 && segments <= cutters->ring.capacity() + 1, "Blocklets cut in %llu segments.",
               static_cast<unsigned long long>(segments));
    cutters->refresh_copies();
    const auto start_of = [&](uint64_t k) { return k == segments ? length : length / segments * k; };
    cutters->ring.rewind();
    for (uint64_t k = 1; k < segments; ++k) {
        blocklets_cutters::Slot *slot = cutters->ring.reserve();
        TRM_ASSERT(slot != nullptr, "Blocklets cutters stopped.");
        slot->data = data;
        slot->length = length;
        slot->start = start_of(k);
        slot->stop = start_of(k + 1);
        slot->check = check;
        cutters->ring.submit_helped();
    }
    blocklet_parser_t *parser = cutters->parser;
    const uint64_t minimum = blocklet_parser_get_minimum(parser);
    const uint64_t maximum = blocklet_parser_get_maximum(parser);
    uint64_t p = 0;
    uint64_t k = 1;   // the next segment whose cuts may be taken over
    blocklets_cutters::Slot *slot = nullptr;
    for (;;) {
        // Past a segment's start: take its cuts over from the first one that is also ours; a
        // segment whose cuts all lie behind us is passed by.
        while (k < segments && p >= start_of(k)) {
            if (slot == nullptr) slot = cutters->ring.wait_oldest_helping();
            TRM_ASSERT(slot != nullptr, "Blocklets cutters stopped.");
            const std::vector<uint64_t> &cuts = slot->cuts;
            const auto at = std::lower_bound(cuts.begin(), cuts.end(), p);
            if (at == cuts.end() || *at == p) {
                for (auto next = at; next != cuts.end() && next + 1 != cuts.end(); ++next) {
                    record(context, *next, *(next + 1) - *next);
                }
                if (at != cuts.end()) p = cuts.back();
                cutters->ring.release();
                slot = nullptr;
                ++k;
                continue;
            }
            break;
        }
        if (p >= length) break;
        const uint64_t r = length - p;
        const uint64_t n = blocklet_parser_parse(parser, data + p, r);
        check(n, r, minimum, maximum);
        record(context, p, n);
        p += n;
    }
    TRM_ASSERT(k == segments, "Blocklets cut past a segment left waiting.");
}
