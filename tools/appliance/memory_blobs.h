// tools/appliance/memory_blobs.h: the test appliance's memory pool behind the local-pool hook:
// its BLOBs, its blocklets, the blocklet matcher, the parsed store, and the retrieve and store
// streams. The pool the hook's open hands back is the MemoryBlobs object itself.
//
// Blocklets are kept once each, by hash and length, as they were received (a compressed block
// or the plain bytes; a pattern blocklet keeps no bytes), in large append-only arenas that
// live as long as the pool. A BLOB is the list of its blocklets in BLOB order. The pool has
// one cluster: every blocklet it holds is in cluster 1.
//
// A parsed store keeps its new blocklets to itself until it finishes: the matcher does not
// see them, and a cancel drops them. Every new blocklet is checked against its hash in full
// (a compressed one is decoded), and a meta-data blocklet must hold well-formed records. The
// checks run on a few threads of the pool while the store takes the blocklets after; a
// mismatch fails the store (code 6) at its next add or flush, at the latest at its finish,
// and nothing of it is kept. A record that cannot be one of this pool is refused at once
// (the store goes on).
//
// The store stream (no differencing) names a BLOB as the store does with its default
// settings (hash of hashes): the data is cut into blocklets by the BLOB parser with the
// default parse function, and the tag is the MD5 of their MD5 digests in order (16 bytes).
//
// Reading a BLOB back decodes it blocklet by blocklet at the position asked for and, when the
// BLOB was filtered, puts the meta data of its meta-data blocklets back in place. Stitching
// from other BLOBs is not kept here.
#pragma once
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_bytes.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_meta_data_array.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "dunmere/lib/dun_trans_stream.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/sf_md5.h"
#include "lib_trelmoor_c/signature.h"

namespace appliance {

class MemoryBlobs {
public:
    // The only cluster of the pool.
    static constexpr uint32_t kCluster = 1;

    std::atomic<int> aborts{0};
    std::atomic<int> writes{0};   // store-stream writes, each one a store of collected bytes

    MemoryBlobs() = default;
    MemoryBlobs(const MemoryBlobs &) = delete;
    MemoryBlobs &operator=(const MemoryBlobs &) = delete;

    // Sets the stream, matcher and parsed-store members of the hook's record.
    static void fill(dun_local_pool_ops_t *ops) {
        ops->retrieve_open = retrieve_open;
        ops->retrieve_read = retrieve_read;
        ops->retrieve_seek = retrieve_seek;
        ops->retrieve_length = retrieve_length;
        ops->retrieve_tell = retrieve_tell;
        ops->retrieve_at_end = retrieve_at_end;
        ops->retrieve_finish = retrieve_finish;
        ops->store_open = store_open;
        ops->store_write = store_write;
        ops->store_seek = store_seek;
        ops->store_position = store_position;
        ops->store_tag = store_tag;
        ops->store_finish = store_finish;
        ops->store_abort = store_abort;
        ops->store_statistics = store_statistics;
        ops->store_destroy = store_destroy;
        ops->match = match;
        ops->parsed_open = parsed_open;
        ops->parsed_add = parsed_add;
        ops->parsed_add_hashed = parsed_add_hashed;
        ops->parsed_add_reference = parsed_add_reference;
        ops->parsed_length = parsed_length;
        ops->parsed_maximum = parsed_maximum;
        ops->parsed_blocklet_at = parsed_blocklet_at;
        ops->parsed_flush = parsed_flush;
        ops->parsed_sequence_tag = nullptr;   // the pool tags by hash only
        ops->parsed_finish = parsed_finish;
        ops->parsed_cancel = parsed_cancel;
        ops->parsed_is_ended = parsed_is_ended;
        ops->parsed_counts = parsed_counts;
        ops->parsed_statistics = parsed_statistics;
        ops->parsed_destroy = parsed_destroy;
    }

    // The tag of the data: the MD5 of its blocklets' digests, in order. Fails only when the
    // parser cannot allocate its buffers.
    static errstack_t *tag_of(const std::string &data, std::string &out) { return cut(data, nullptr, out); }

    // Keeps the data as a BLOB under its tag.
    errstack_t *add(const std::string &data, std::string &key) {
        ParsedStore store(this, nullptr);
        if (errstack_t *error = cut(data, &store, key)) return error;
        return store.finish(key.data(), key.size());
    }
    // Whether the pool holds the BLOB, with its length (0 when it does not).
    bool find(const void *tag, uint64_t n, uint64_t *length) {
        std::shared_ptr<const Blob> blob = blob_of(tag, n);
        *length = blob != nullptr ? blob->length : 0;
        return blob != nullptr;
    }
    bool holds(const std::string &tag) { return blob_of(tag.data(), tag.size()) != nullptr; }
    // Blocklets held (committed) and the bytes they keep.
    uint64_t blocklet_count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return index_.size();
    }
    uint64_t kept_bytes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return kept_bytes_;
    }
    // Waits (up to a minute) until n stores were aborted: a server aborts after its reply.
    bool wait_aborts(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (aborts.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    // A blocklet's name: its hash and the length of the bytes hashed.
    struct Key {
        uint8_t digest[DUN_BLOCKLET_HASH_MAX_WIDTH];
        uint32_t length;
        uint8_t width;
        bool operator==(const Key &other) const {
            return length == other.length && width == other.width && memcmp(digest, other.digest, width) == 0;
        }
    };
    struct KeyHash {
        size_t operator()(const Key &key) const {
            uint64_t prefix = 0;
            memcpy(&prefix, key.digest, 8);
            return static_cast<size_t>(prefix ^ (uint64_t{key.length} * 0x9E3779B97F4A7C15ull));
        }
    };
    // A blocklet as kept: `stored` bytes at `data`, the compressed block when COMPRESSED.
    struct Kept {
        const uint8_t *data;
        uint32_t stored;
        uint32_t flags;   // META_DATA, COMPRESSED, INCOMPRESSIBLE, PATTERN
        uint32_t pattern;
    };
    using Index = std::unordered_map<Key, Kept, KeyHash>;
    using Node = Index::value_type;   // stays where it is for as long as the pool holds it

    struct Entry {
        const Node *blocklet;
        uint64_t position;     // in the BLOB
        uint64_t unfiltered;   // bytes of the BLOB it covers; 0 for meta data
    };
    struct Blob {
        uint64_t length = 0;
        bool filtered = false;   // holds meta-data blocklets
        std::vector<Entry> entries;
    };

    struct ChunkFree {
        void operator()(uint8_t *chunk) const { free(chunk); }
    };
    using Chunk = std::unique_ptr<uint8_t[], ChunkFree>;

    // Append-only memory in chunks that grow to 64 MiB: blocklets never move once kept.
    // Chunks of 2 MiB and more are asked to sit on huge pages: a store writes every page of
    // them once, and a fault per 4 KiB page cost more than the copy into it.
    class Arena {
    public:
        const uint8_t *put(const void *bytes, uint64_t n) {
            if (n == 0) return nullptr;
            if (chunks_.empty() || n > size_ - used_) grow(n);
            uint8_t *at = chunks_.back().get() + used_;
            memcpy(at, bytes, n);
            used_ += n;
            return at;
        }
        void give_to(std::vector<Chunk> &chunks) {
            for (auto &chunk : chunks_) chunks.push_back(std::move(chunk));
            chunks_.clear();
            size_ = used_ = 0;
        }

    private:
        static constexpr uint64_t kFirst = 256 << 10;
        static constexpr uint64_t kLargest = 64 << 20;
        static constexpr uint64_t kHuge = 2 << 20;
        void grow(uint64_t n) {
            uint64_t next = std::max(n, chunks_.empty() ? kFirst : std::min(size_ * 2, kLargest));
            void *chunk = nullptr;
            if (next >= kHuge) {
                next = (next + kHuge - 1) / kHuge * kHuge;
                chunk = aligned_alloc(kHuge, next);
                if (chunk != nullptr) madvise(chunk, next, MADV_HUGEPAGE);
            } else {
                chunk = malloc(next);
            }
            if (chunk == nullptr) throw std::bad_alloc();
            chunks_.emplace_back(static_cast<uint8_t *>(chunk));
            size_ = next;
            used_ = 0;
        }
        std::vector<Chunk> chunks_;
        uint64_t size_ = 0;
        uint64_t used_ = 0;
    };

    // What the checks of one store's new blocklets found so far: batches handed out and not
    // yet done, and the first failure.
    struct Checks {
        std::mutex mutex;
        std::condition_variable idle;
        uint64_t running = 0;
        std::string failure;
        std::atomic<bool> failed{false};
        std::atomic<bool> dropped{false};   // the store ended: what is still queued is skipped
    };
    // One new blocklet to check, where its store keeps it.
    struct Check {
        const uint8_t *data;
        uint64_t length;
        uint32_t stored;
        uint32_t flags;
        bool hashed;   // the caller hashed these very bytes against the digest already
        Key key;
    };
    struct Batch {
        std::shared_ptr<Checks> checks;
        std::vector<Check> items;
    };

    // A few threads that decode and hash batches of new blocklets, so that the store's own
    // thread only copies them. Started on the first batch.
    class Verifier {
    public:
        Verifier() = default;
        Verifier(const Verifier &) = delete;
        Verifier &operator=(const Verifier &) = delete;
        ~Verifier() {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            for (std::thread &t : threads_) t.join();
        }

        void submit(Batch &&batch, uint32_t function) {
            {
                std::lock_guard<std::mutex> hold(batch.checks->mutex);
                ++batch.checks->running;
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (threads_.empty()) {
                    function_ = function;
                    const unsigned cores = std::thread::hardware_concurrency();
                    const unsigned n = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
                    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
                }
                queue_.push_back(std::move(batch));
            }
            wake_.notify_one();
        }

        // Waits until every batch of the checks is done.
        static void wait(Checks &checks) {
            std::unique_lock<std::mutex> hold(checks.mutex);
            checks.idle.wait(hold, [&] { return checks.running == 0; });
        }

    private:
        void run() {
            std::vector<uint8_t> scratch;
            for (;;) {
                Batch batch;
                {
                    std::unique_lock<std::mutex> hold(mutex_);
                    wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
                    if (queue_.empty()) return;
                    batch = std::move(queue_.front());
                    queue_.pop_front();
                }
                Checks &checks = *batch.checks;
                const char *failure = nullptr;
                if (!checks.dropped.load() && !checks.failed.load()) failure = check(batch.items, scratch);
                std::lock_guard<std::mutex> hold(checks.mutex);
                if (failure != nullptr && checks.failure.empty()) {
                    checks.failure = failure;
                    checks.failed.store(true);
                }
                if (--checks.running == 0) checks.idle.notify_all();
            }
        }

        // The batch's plain bytes (compressed blocklets decoded side by side into `scratch`),
        // hashed together on the vector lanes; the first failure's text.
        const char *check(const std::vector<Check> &items, std::vector<uint8_t> &scratch) const {
            uint64_t room = 0;
            for (const Check &c : items) {
                if ((c.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
                    room += c.length + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
                }
            }
            if (scratch.size() < room) scratch.resize(room);
            std::vector<const uint8_t *> plain(items.size());
            std::vector<sg_many_record_t> records;
            std::vector<uint8_t> digests(items.size() * DUN_BLOCKLET_HASH_MAX_WIDTH);
            records.reserve(items.size());
            uint64_t at = 0;
            for (size_t i = 0; i < items.size(); ++i) {
                const Check &c = items[i];
                if ((c.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
                    if (errstack_t *error = decode_at(nullptr, c.data, c.stored, c.length, scratch.data() + at)) {
                        es_destroy(error);
                        return "Blocklet hash or CRC does not match contents.";
                    }
                    plain[i] = scratch.data() + at + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
                    at += c.length + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
                } else {
                    plain[i] = c.data;
                }
                if (!c.hashed) {
                    records.push_back(sg_many_record_t{plain[i], c.length, digests.data() + i * DUN_BLOCKLET_HASH_MAX_WIDTH});
                }
            }
            sg_many(function_, records.data(), records.size());
            for (size_t i = 0; i < items.size(); ++i) {
                const Check &c = items[i];
                if (!c.hashed && memcmp(digests.data() + i * DUN_BLOCKLET_HASH_MAX_WIDTH, c.key.digest, c.key.width) != 0) {
                    return "Blocklet hash or CRC does not match contents.";
                }
            }
            for (size_t i = 0; i < items.size(); ++i) {
                const Check &c = items[i];
                if ((c.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0 && !dun_meta_data_array_validate(plain[i], c.length)) {
                    return "Failed to deserialise metadata blocklet.";
                }
            }
            return nullptr;
        }

        std::mutex mutex_;
        std::condition_variable wake_;
        std::deque<Batch> queue_;
        std::vector<std::thread> threads_;
        bool stop_ = false;
        uint32_t function_ = 0;
    };

    static errstack_t *corrupt(const char *text) { return es_create(DUN_ERROR_CORRUPT, "%s", text); }

    // The hash function of the default settings. Asked on first use: a pool may be built
    // before the foundation library has started.
    void learn_hash() {
        std::call_once(hash_learnt_, [this] {
            dun_settings_t *settings = dun_settings_create();
            hash_function_ = dun_settings_get_hash_function(settings);
            hash_width_ = dun_settings_get_hash_width(settings);
            dun_settings_destroy(settings);
        });
    }

    // The key of a blocklet record; false when its hash or length cannot be one of this pool.
    bool key_of(const dun_parsed_blocklet_t &b, Key *key) {
        learn_hash();
        if (b.hash.width != hash_width_ || b.length > UINT32_MAX) return false;
        memset(key, 0, sizeof *key);
        memcpy(key->digest, b.hash.digest, b.hash.width);
        key->width = static_cast<uint8_t>(b.hash.width);
        key->length = static_cast<uint32_t>(b.length);
        return true;
    }

    const Node *find_committed(const Key &key) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = index_.find(key);
        return found != index_.end() ? &*found : nullptr;
    }

    std::shared_ptr<const Blob> blob_of(const void *tag, uint64_t n) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = blobs_.find(std::string(static_cast<const char *>(tag), n));
        return found != blobs_.end() ? found->second : nullptr;
    }

    // Cuts the data into blocklets with the store's default settings, no filtering, and
    // hands each to `take` in order (its error stops the parse).
    template <typename Take>
    static errstack_t *parse(const std::string &data, Take take) {
        dun_settings_t *settings = dun_settings_create();
        blocklet_parser_t *function = dun_settings_create_parser(settings);
        dun_blob_parser_t *parser = nullptr;
        errstack_t *error = dun_blob_parser_create(settings, function, nullptr, 0, nullptr, DUN_FILTER_TYPE_NONE,
                                                   nullptr, &parser);
        // The data is parsed where it lies, a few MiB at a time: each parse presents again what
        // the one before left unconsumed.
        constexpr uint64_t kStep = 4 << 20;
        uint64_t base = 0;
        uint64_t position = 0;
        while (error == nullptr) {
            const uint64_t fresh = std::min<uint64_t>(kStep, data.size() - position);
            const bool final = position + fresh == data.size();
            dun_blob_parser_set_offset(parser, base);
            error = dun_blob_parser_parse(parser, data.data() + base, position - base, fresh, final ? 1 : 0);
            if (error != nullptr) break;
            dun_parsed_blocklet_t blocklet;
            while (error == nullptr && dun_blob_parser_next(parser, &blocklet)) error = take(blocklet);
            if (error != nullptr) break;
            base += dun_blob_parser_finish(parser);
            position += fresh;
            if (final) break;
        }
        if (parser != nullptr) dun_blob_parser_destroy(parser);
        blocklet_parser_destroy(function);
        dun_settings_destroy(settings);
        return error;
    }

    // One new BLOB built from parsed blocklets.
    class ParsedStore {
    public:
        // `signature` NULL: the blocklets are trusted (parsed by the pool itself).
        ParsedStore(MemoryBlobs *owner, sgf_t *signature) : owner_(owner), signature_(signature) {
            dun_statistics_operation_initialise(&statistics_);
        }
        ~ParsedStore() {
            drop_checks();
            if (signature_ != nullptr) sg_destroy(signature_);
        }
        ParsedStore(const ParsedStore &) = delete;
        ParsedStore &operator=(const ParsedStore &) = delete;

        // A blocklet with its data; `hashed` when the caller has just hashed these very
        // (plain) bytes against the record's digest.
        errstack_t *add(log_t *log, const dun_parsed_blocklet_t &b, bool, bool hashed = false) {
            bool found = false;
            return put(log, b, false, hashed, &found);
        }
        // A blocklet the pool holds; `found` false (nothing added) when it does not.
        errstack_t *add_reference(log_t *log, const dun_parsed_blocklet_t &b, bool *found) {
            return put(log, b, true, false, found);
        }
        // Tells of a failure the checks found so far. A short batch waits for more: handing
        // it out at every flush (the server flushes whenever it waits for the peer) would wake
        // a thread per blocklet.
        errstack_t *flush() {
            if (ended_) return nullptr;
            return failure();
        }

        uint64_t length() const { return blob_.length; }

        errstack_t *blocklet_at(uint64_t position, uint32_t k, bool *found, bool *more,
                                dun_parsed_blocklet_t *out) const {
            *found = false;
            *more = false;
            if (k == 0) return es_create(DUN_ERROR_BAD_VALUE, "Blocklet at offset must be greater than 0.");
            const auto &entries = blob_.entries;
            auto first = std::lower_bound(entries.begin(), entries.end(), position,
                                          [](const Entry &e, uint64_t p) { return e.position < p; });
            if (first != entries.begin()) {
                const Entry &before = *(first - 1);
                if (before.position + before.unfiltered > position) {
                    return es_create(DUN_ERROR_BAD_VALUE, "Blocklet does not start at given offset.");
                }
            }
            auto at = first + (k - 1);
            if (static_cast<uint64_t>(entries.end() - first) < k || at->position != position) return nullptr;
            *found = true;
            *more = at->unfiltered == 0 && at + 1 != entries.end() && (at + 1)->position == position;
            record(*at, out);
            return nullptr;
        }

        errstack_t *finish(const void *tag, uint64_t tag_length) {
            if (ended_) return es_create(DUN_ERROR_SESSION, "The file has already been stored/cancelled.");
            if (tag_length == 0 || tag_length > 32) return es_create(DUN_ERROR_BAD_VALUE, "Incorrect BLOB tag length.");
            send_checks();
            Verifier::wait(*checks_);
            if (errstack_t *error = failure()) {
                cancel();
                return error;
            }
            ended_ = true;
            owner_->commit(*this, std::string(static_cast<const char *>(tag), tag_length));
            return nullptr;
        }
        void cancel() {
            ended_ = true;
            drop_checks();
            pending_.clear();
            blob_ = Blob{};
            arena_ = Arena{};
        }
        bool ended() const { return ended_; }
        void counts(uint64_t out[8]) const { memcpy(out, counts_, sizeof counts_); }
        void statistics(dun_statistics_operation_t *record) const {
            dun_statistics_operation_copy(record, &statistics_);
        }

    private:
        friend class MemoryBlobs;

        errstack_t *usable(const dun_parsed_blocklet_t &b) const {
            if (ended_) return es_create(DUN_ERROR_SESSION, "The file has already been stored/cancelled.");
            if (errstack_t *error = dun_parsed_blocklet_validate(&b)) {
                es_push(error, "Parsed blocklet structure is invalid.");
                return error;
            }
            const bool meta = (b.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
            if (!meta && b.unfiltered_length < b.length) {
                return es_create(DUN_ERROR_BAD_VALUE, "Blocklet covers fewer bytes than it holds.");
            }
            return nullptr;
        }

        // Refers to the blocklet where the store or the pool holds it, else keeps it as new: a
        // reference needs no data only for a pattern.
        errstack_t *put(log_t *, const dun_parsed_blocklet_t &b, bool by_reference, bool hashed, bool *found) {
            *found = false;
            if (errstack_t *error = usable(b)) return error;
            if (errstack_t *error = failure()) return error;
            Key key;
            if (!owner_->key_of(b, &key)) return es_create(DUN_ERROR_BAD_VALUE, "Incorrect hash length.");
            if (const Node *held = find(key)) {
                append(held, b, false);
                *found = true;
                return nullptr;
            }
            if (by_reference && (b.flags & DUN_PARSED_BLOCKLET_PATTERN) == 0) return nullptr;
            const bool pattern = (b.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0;
            if (signature_ != nullptr) {
                if (pattern) {
                    if (errstack_t *error = check_pattern(b)) return error;
                } else if (b.data == nullptr) {
                    return corrupt("Received blocklet missing blocklet data.");
                }
            }
            const Kept &kept = keep(key, b);
            // What the caller hashed needs no second hash; meta-data records are still read.
            if (signature_ != nullptr && !pattern && !(hashed && (b.flags & DUN_PARSED_BLOCKLET_META_DATA) == 0)) {
                queue_check(Check{kept.data, b.length, kept.stored, kept.flags, hashed, key});
            }
            *found = true;
            return nullptr;
        }

        // A pattern blocklet is checked at once: it costs no copy, and a wrong one must not
        // stand in for the right one under the same name.
        errstack_t *check_pattern(const dun_parsed_blocklet_t &b) {
            scratch_.assign(b.length, static_cast<uint8_t>(b.pattern));
            sg_reset(signature_);
            sg_block(signature_, scratch_.data(), scratch_.size());
            if (memcmp(sg_final_result(signature_), b.hash.digest, b.hash.width) != 0) {
                return corrupt("Blocklet hash or CRC does not match contents.");
            }
            return nullptr;
        }

        // New blocklets go to the checking threads in batches of some size.
        void queue_check(const Check &c) {
            batch_.items.push_back(c);
            batch_bytes_ += c.length;
            if (batch_.items.size() >= kBatchBlocklets || batch_bytes_ >= kBatchBytes) send_checks();
        }
        void send_checks() {
            if (batch_.items.empty()) return;
            batch_.checks = checks_;
            owner_->verifier_.submit(std::move(batch_), owner_->hash_function_);
            batch_ = Batch{};
            batch_.items.reserve(kBatchBlocklets);
            batch_bytes_ = 0;
        }
        // Stops the checks of an abandoned store; the memory they read is freed after.
        void drop_checks() {
            checks_->dropped.store(true);
            batch_ = Batch{};
            batch_bytes_ = 0;
            Verifier::wait(*checks_);
        }
        errstack_t *failure() const {
            if (!checks_->failed.load()) return nullptr;
            std::lock_guard<std::mutex> hold(checks_->mutex);
            return corrupt(checks_->failure.c_str());
        }

        const Node *find(const Key &key) {
            auto own = pending_.find(key);
            if (own != pending_.end()) return &*own;
            return owner_->find_committed(key);
        }

        const Kept &keep(const Key &key, const dun_parsed_blocklet_t &b) {
            const bool compressed = (b.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
            const bool pattern = (b.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0;
            const uint64_t stored = pattern ? 0 : compressed ? b.compressed_length : b.length;
            Kept kept{arena_.put(b.data, stored), static_cast<uint32_t>(stored),
                      b.flags & (DUN_PARSED_BLOCKLET_META_DATA | DUN_PARSED_BLOCKLET_COMPRESSED |
                                 DUN_PARSED_BLOCKLET_INCOMPRESSIBLE | DUN_PARSED_BLOCKLET_PATTERN),
                      pattern ? b.pattern : 0};
            const Node *node = &*pending_.emplace(key, kept).first;
            counts_[1]++;
            counts_[6] += stored;
            if (counts_[5] == 0) counts_[5] = 1;
            dun_statistics_operation_add(&statistics_, 0, b.length, stored);
            append(node, b, true);
            return node->second;
        }

        void append(const Node *node, const dun_parsed_blocklet_t &b, bool fresh) {
            const bool meta = (b.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
            const uint64_t covers = meta ? 0 : b.unfiltered_length;
            blob_.entries.push_back(Entry{node, blob_.length, covers});
            blob_.length += covers;
            if (meta) {
                blob_.filtered = true;
                counts_[3]++;
            }
            counts_[0]++;
            counts_[4] = 1;
            if (!fresh) {
                counts_[2]++;
                counts_[7] += b.length;
            }
            dun_statistics_operation_add(&statistics_, b.input_length, 0, 0);
        }

        static void record(const Entry &e, dun_parsed_blocklet_t *out) {
            const Key &key = e.blocklet->first;
            const Kept &kept = e.blocklet->second;
            memset(out, 0, sizeof *out);
            const bool compressed = (kept.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0;
            const bool meta = (kept.flags & DUN_PARSED_BLOCKLET_META_DATA) != 0;
            out->data = kept.data;
            out->length = key.length;
            out->compressed_length = compressed ? kept.stored : 0;
            out->input_length = meta ? 0 : key.length;
            out->unfiltered_length = e.unfiltered;
            out->flags = kept.flags;
            dun_blocklet_hash_initialise(&out->hash, key.digest, key.width);
            out->cluster = kCluster;
            out->pattern = kept.pattern;
        }

        static constexpr size_t kBatchBlocklets = 64;
        static constexpr uint64_t kBatchBytes = 1 << 20;

        MemoryBlobs *owner_;
        sgf_t *signature_;   // NULL: nothing is checked
        std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
        Batch batch_;
        uint64_t batch_bytes_ = 0;
        Arena arena_;
        Index pending_;   // new blocklets, the pool's once the BLOB is kept
        Blob blob_;
        bool ended_ = false;
        uint64_t counts_[8] = {};
        dun_statistics_operation_t statistics_;
        std::vector<uint8_t> scratch_;
    };

    // Cuts the data into blocklets, adds them to the store when one is given, and names the
    // BLOB by the MD5 of their digests in order.
    static errstack_t *cut(const std::string &data, ParsedStore *store, std::string &tag) {
        sf_md5_state_t state;
        sf_md5_init(&state);
        errstack_t *error = parse(data, [&](const dun_parsed_blocklet_t &blocklet) {
            sf_md5_update(&state, blocklet.hash.digest, blocklet.hash.width);
            // Blocklets parsed here need no check against their hash.
            return store != nullptr ? store->add(nullptr, blocklet, false) : static_cast<errstack_t *>(nullptr);
        });
        if (error != nullptr) return error;
        uint8_t digest[SF_MD5_WIDTH];
        sf_md5_final(&state, digest);
        tag.assign(reinterpret_cast<const char *>(digest), sizeof digest);
        return nullptr;
    }

    // Makes the store's new blocklets and its BLOB the pool's. A blocklet that another store
    // kept meanwhile is referred to there instead, and the store's copy is left unused.
    void commit(ParsedStore &store, const std::string &tag) {
        std::vector<Index::node_type> doubles;
        std::unordered_map<const Node *, const Node *> moved;
        std::lock_guard<std::mutex> hold(mutex_);
        while (!store.pending_.empty()) {
            auto first = store.pending_.begin();
            const Node *was = &*first;   // a node keeps its address when it moves between maps
            Index::node_type node = store.pending_.extract(first);
            const uint64_t stored = node.mapped().stored;
            auto placed = index_.insert(std::move(node));
            if (placed.inserted) {
                kept_bytes_ += stored;
            } else {
                moved[was] = &*placed.position;
                doubles.push_back(std::move(placed.node));
            }
        }
        if (!moved.empty()) {
            for (Entry &e : store.blob_.entries) {
                auto to = moved.find(e.blocklet);
                if (to != moved.end()) e.blocklet = to->second;
            }
        }
        store.arena_.give_to(chunks_);
        blobs_[tag] = std::make_shared<const Blob>(std::move(store.blob_));
        store.blob_ = Blob{};
    }

    // A compressed block decoded at `out`: length + 4 bytes, the length in front.
    static errstack_t *decode_at(log_t *log, const void *block, uint64_t stored, uint64_t length, uint8_t *out) {
        const uint64_t plain = length + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
        uint64_t decoded = 0;
        if (errstack_t *error = dun_wrapper_compress_decode(log, block, stored, out, plain, &decoded)) return error;
        if (decoded != plain || dun_get_le32(out) != length) {
            return corrupt("Blocklet length mismatch after decompression.");
        }
        return nullptr;
    }

    // The bytes of a kept blocklet: a compressed one is decoded into `buffer`.
    static errstack_t *decode(log_t *log, const void *data, uint32_t flags, uint64_t length, uint64_t stored,
                              std::vector<uint8_t> &buffer, const uint8_t **bytes) {
        if ((flags & DUN_PARSED_BLOCKLET_COMPRESSED) == 0) {
            *bytes = static_cast<const uint8_t *>(data);
            return nullptr;
        }
        if (buffer.size() < length + DUN_PARSED_BLOCKLET_PREFIX_BYTES) buffer.resize(length + DUN_PARSED_BLOCKLET_PREFIX_BYTES);
        if (errstack_t *error = decode_at(log, data, stored, length, buffer.data())) return error;
        *bytes = buffer.data() + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
        return nullptr;
    }

    // A reader of one BLOB: the data blocklet under the position is rebuilt whole and kept
    // until the position leaves it.
    class Reader {
    public:
        explicit Reader(std::shared_ptr<const Blob> blob) : blob_(std::move(blob)) {
            if (blob_->filtered) records_ = dun_meta_data_array_create();
        }
        ~Reader() {
            if (records_ != nullptr) dun_meta_data_array_destroy(records_);
        }
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

        errstack_t *read(void *buffer, uint64_t n, uint64_t *count) {
            *count = 0;
            auto *to = static_cast<uint8_t *>(buffer);
            while (n > 0 && position_ < blob_->length) {
                if (!(position_ >= start_ && position_ < end_)) {
                    uint64_t taken = 0;
                    if (errstack_t *error = read_whole(to, n, static_cast<uint64_t>(to - static_cast<uint8_t *>(buffer)),
                                                       &taken)) {
                        return error;
                    }
                    if (taken > 0) {
                        to += taken;
                        n -= taken;
                        position_ += taken;
                        *count += taken;
                        continue;
                    }
                    if (errstack_t *error = load(position_)) return error;
                }
                const uint64_t take = std::min(n, end_ - position_);
                memcpy(to, bytes_.data() + DUN_PARSED_BLOCKLET_PREFIX_BYTES + (position_ - start_), take);
                to += take;
                n -= take;
                position_ += take;
                *count += take;
            }
            return nullptr;
        }
        void seek(uint64_t offset) { position_ = offset; }
        uint64_t length() const { return blob_->length; }
        uint64_t tell() const { return position_; }

    private:
        // The data blocklet that covers the position.
        size_t entry_at(uint64_t position) const {
            const auto &entries = blob_->entries;
            auto after = std::upper_bound(entries.begin(), entries.end(), position,
                                          [](uint64_t p, const Entry &e) { return p < e.position; });
            size_t i = static_cast<size_t>(after - entries.begin());
            while (i > 0 && entries[i - 1].unfiltered == 0) --i;
            return i - 1;   // the BLOB's length is covered by its data blocklets
        }

        // A data blocklet of an unfiltered BLOB that starts at the position and fits whole is
        // rebuilt straight into the caller's buffer (`taken` its length; 0 when it does not
        // fit). A compressed one decodes with its length in front, into the 4 bytes before
        // `to` when this read already wrote them; they are put back after.
        errstack_t *read_whole(uint8_t *to, uint64_t n, uint64_t written, uint64_t *taken) {
            *taken = 0;
            if (records_ != nullptr) return nullptr;
            const Entry &e = blob_->entries[entry_at(position_)];
            const Key &key = e.blocklet->first;
            const Kept &kept = e.blocklet->second;
            if (e.position != position_ || e.unfiltered > n) return nullptr;
            if (e.unfiltered != key.length) return corrupt("Blocklet length does not match the BLOB.");
            if ((kept.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0) {
                memset(to, static_cast<uint8_t>(kept.pattern), key.length);
            } else if ((kept.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
                if (written < DUN_PARSED_BLOCKLET_PREFIX_BYTES) return nullptr;
                uint8_t *at = to - DUN_PARSED_BLOCKLET_PREFIX_BYTES;
                uint8_t before[DUN_PARSED_BLOCKLET_PREFIX_BYTES];
                memcpy(before, at, sizeof before);
                errstack_t *error = decode_at(nullptr, kept.data, kept.stored, key.length, at);
                memcpy(at, before, sizeof before);
                if (error != nullptr) return error;
            } else if (key.length != 0) {
                memcpy(to, kept.data, key.length);
            }
            *taken = key.length;
            return nullptr;
        }

        errstack_t *load(uint64_t position) {
            start_ = end_ = 0;
            const size_t i = entry_at(position);
            const Entry &e = blob_->entries[i];
            const Key &key = e.blocklet->first;
            const Kept &kept = e.blocklet->second;
            const uint64_t room = DUN_PARSED_BLOCKLET_PREFIX_BYTES + std::max<uint64_t>(e.unfiltered, key.length);
            if (bytes_.size() < room) bytes_.resize(room);
            uint8_t *data = bytes_.data() + DUN_PARSED_BLOCKLET_PREFIX_BYTES;
            if ((kept.flags & DUN_PARSED_BLOCKLET_PATTERN) != 0) {
                memset(data, static_cast<uint8_t>(kept.pattern), key.length);
            } else if ((kept.flags & DUN_PARSED_BLOCKLET_COMPRESSED) != 0) {
                const uint8_t *plain = nullptr;
                if (errstack_t *error = decode(nullptr, kept.data, kept.flags, key.length, kept.stored, bytes_,
                                               &plain)) {
                    return error;
                }
            } else if (key.length != 0) {
                memcpy(data, kept.data, key.length);
            }
            if (records_ != nullptr) {
                if (errstack_t *error = put_back_meta_data(i, data)) return error;
            } else if (e.unfiltered != key.length) {
                return corrupt("Blocklet length does not match the BLOB.");
            }
            start_ = e.position;
            end_ = e.position + e.unfiltered;
            return nullptr;
        }

        // The meta-data blocklets before data blocklet i are read in BLOB order (again from
        // the start after a move backwards), then its range is rebuilt in place.
        errstack_t *put_back_meta_data(size_t i, uint8_t *data) {
            const auto &entries = blob_->entries;
            if (meta_next_ > i) {
                dun_meta_data_array_clear(records_);
                meta_next_ = 0;
            }
            for (; meta_next_ < i; ++meta_next_) {
                const Entry &m = entries[meta_next_];
                const Kept &kept = m.blocklet->second;
                if ((kept.flags & DUN_PARSED_BLOCKLET_META_DATA) == 0) continue;
                const uint8_t *bytes = nullptr;
                if (errstack_t *error = decode(nullptr, kept.data, kept.flags, m.blocklet->first.length, kept.stored,
                                               scratch_, &bytes)) {
                    return error;
                }
                if (errstack_t *error = dun_meta_data_array_deserialise(records_, bytes, m.blocklet->first.length)) {
                    return error;
                }
            }
            const Entry &e = entries[i];
            dun_meta_data_array_drop_through(records_, e.position);
            const uint64_t inside = dun_meta_data_array_overlap_length(records_, e.position, e.unfiltered);
            if (inside + e.blocklet->first.length != e.unfiltered) {
                return corrupt("Blocklet length does not match the BLOB.");
            }
            return dun_meta_data_array_insert(records_, 0, data, e.position, e.unfiltered);
        }

        std::shared_ptr<const Blob> blob_;
        uint64_t position_ = 0;
        std::vector<uint8_t> bytes_;   // the rebuilt blocklet after 4 bytes of room
        uint64_t start_ = 0;           // the BLOB range it holds
        uint64_t end_ = 0;
        dun_meta_data_array_t *records_ = nullptr;   // filtered BLOBs
        size_t meta_next_ = 0;                       // entries read for meta data so far
        std::vector<uint8_t> scratch_;
    };

    struct Store {
        MemoryBlobs *owner;
        std::string data;
        uint64_t position = 0;
        uint64_t kept = 0;   // the length of the BLOB kept at finish
    };

    static std::string hex(const void *bytes, uint64_t n) {
        static const char digits[] = "0123456789ABCDEF";
        std::string text;
        for (uint64_t i = 0; i < n; ++i) {
            const auto byte = static_cast<const uint8_t *>(bytes)[i];
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }

    static errstack_t *retrieve_open(void *, void *pool, void *, log_t *, const void *tag, uint64_t n, int32_t,
                                     void **stream) {
        std::shared_ptr<const Blob> blob = static_cast<MemoryBlobs *>(pool)->blob_of(tag, n);
        if (blob == nullptr) return es_create(5, "BLOB %s is not in the dunmere.", hex(tag, n).c_str());
        *stream = new Reader(std::move(blob));
        return nullptr;
    }
    static errstack_t *retrieve_read(void *, void *stream, void *buffer, uint64_t n, uint64_t *count) {
        return static_cast<Reader *>(stream)->read(buffer, n, count);
    }
    static errstack_t *retrieve_seek(void *, void *stream, uint64_t offset) {
        static_cast<Reader *>(stream)->seek(offset);
        return nullptr;
    }
    static uint64_t retrieve_length(void *, void *stream) { return static_cast<Reader *>(stream)->length(); }
    static uint64_t retrieve_tell(void *, void *stream) { return static_cast<Reader *>(stream)->tell(); }
    static bool retrieve_at_end(void *, void *stream) {
        auto *r = static_cast<Reader *>(stream);
        return r->tell() >= r->length();
    }
    static errstack_t *retrieve_finish(void *, void *stream, log_t *) {
        delete static_cast<Reader *>(stream);
        return nullptr;
    }
    static errstack_t *store_open(void *, void *pool, void *, log_t *, void **stream) {
        *stream = new Store{static_cast<MemoryBlobs *>(pool), {}, 0, 0};
        return nullptr;
    }
    static errstack_t *store_write(void *, void *stream, const void *data, uint64_t n) {
        auto *s = static_cast<Store *>(stream);
        ++s->owner->writes;
        if (s->position + n > s->data.size()) s->data.resize(s->position + n);
        if (n > 0) memcpy(s->data.data() + s->position, data, n);
        s->position += n;
        return nullptr;
    }
    static errstack_t *store_seek(void *, void *stream, uint64_t offset) {
        static_cast<Store *>(stream)->position = offset;
        return nullptr;
    }
    static void store_position(void *, void *stream, uint64_t *position, uint64_t *length) {
        *position = static_cast<Store *>(stream)->position;
        *length = static_cast<Store *>(stream)->data.size();
    }
    static errstack_t *store_tag(void *, void *stream, void *tag) {
        std::string key;
        if (errstack_t *error = tag_of(static_cast<Store *>(stream)->data, key)) return error;
        memcpy(tag, key.data(), key.size());
        return nullptr;
    }
    static errstack_t *store_finish(void *, void *stream, log_t *, void *tag) {
        auto *s = static_cast<Store *>(stream);
        const uint64_t n = s->data.size();
        std::string key;
        if (errstack_t *error = s->owner->add(s->data, key)) return error;
        s->kept = n;
        std::string().swap(s->data);
        memcpy(tag, key.data(), key.size());
        return nullptr;
    }
    static errstack_t *store_abort(void *, void *stream, log_t *) {
        ++static_cast<Store *>(stream)->owner->aborts;
        return nullptr;
    }
    static void store_statistics(void *, void *stream, dun_statistics_operation_t *record) {
        const Store *s = static_cast<Store *>(stream);
        const uint64_t n = std::max<uint64_t>(s->data.size(), s->kept);
        dun_statistics_operation_set(record, n, n, n);
    }
    static void store_destroy(void *, void *stream) { delete static_cast<Store *>(stream); }

    static errstack_t *match(void *, void *pool, void *, log_t *, const void *hash, uint64_t width, uint64_t length,
                             uint32_t, dun_local_match_t *result) {
        auto *self = static_cast<MemoryBlobs *>(pool);
        *result = dun_local_match_t{};
        self->learn_hash();
        if (width != self->hash_width_ || length > UINT32_MAX) return nullptr;
        Key key;
        memset(&key, 0, sizeof key);
        memcpy(key.digest, hash, width);
        key.width = static_cast<uint8_t>(width);
        key.length = static_cast<uint32_t>(length);
        if (self->find_committed(key) != nullptr) {
            result->found = true;
            result->cluster = kCluster;
        }
        return nullptr;
    }

    static ParsedStore *parsed(void *store) { return static_cast<ParsedStore *>(store); }

    static errstack_t *parsed_open(void *, void *pool, void *, log_t *, const dun_store_options_t *, void **store) {
        auto *self = static_cast<MemoryBlobs *>(pool);
        self->learn_hash();
        *store = new ParsedStore(self, sg_create(self->hash_function_));
        return nullptr;
    }
    static errstack_t *parsed_add(void *, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                  bool lookup) {
        return parsed(store)->add(log, *blocklet, lookup);
    }
    static errstack_t *parsed_add_reference(void *, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                            uint32_t, bool *found) {
        return parsed(store)->add_reference(log, *blocklet, found);
    }
    static uint64_t parsed_length(void *, void *store) { return parsed(store)->length(); }
    static uint64_t parsed_maximum(void *, void *store) { return parsed(store)->length(); }
    static errstack_t *parsed_blocklet_at(void *, void *store, uint64_t position, uint32_t k, bool *found,
                                          bool *more, dun_parsed_blocklet_t *blocklet) {
        return parsed(store)->blocklet_at(position, k, found, more, blocklet);
    }
    static errstack_t *parsed_add_hashed(void *, void *store, log_t *log, const dun_parsed_blocklet_t *blocklet,
                                         bool lookup) {
        return parsed(store)->add(log, *blocklet, lookup, true);
    }
    static errstack_t *parsed_flush(void *, void *store, log_t *) { return parsed(store)->flush(); }
    static errstack_t *parsed_finish(void *, void *store, log_t *, const void *tag, uint64_t tag_length) {
        return parsed(store)->finish(tag, tag_length);
    }
    static errstack_t *parsed_cancel(void *, void *store, log_t *) {
        parsed(store)->cancel();
        return nullptr;
    }
    static bool parsed_is_ended(void *, void *store) { return parsed(store)->ended(); }
    static void parsed_counts(void *, void *store, uint64_t counts[8]) { parsed(store)->counts(counts); }
    static void parsed_statistics(void *, void *store, dun_statistics_operation_t *record) {
        parsed(store)->statistics(record);
    }
    static void parsed_destroy(void *, void *store) { delete parsed(store); }

    std::once_flag hash_learnt_;
    uint32_t hash_function_ = 0;
    uint64_t hash_width_ = 0;
    std::mutex mutex_;   // over the index, the chunks and the BLOBs
    Index index_;
    std::vector<Chunk> chunks_;
    uint64_t kept_bytes_ = 0;
    std::map<std::string, std::shared_ptr<const Blob>> blobs_;
    Verifier verifier_;   // last: its threads stop before the rest goes
};

}  // namespace appliance
