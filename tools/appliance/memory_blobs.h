// tools/appliance/memory_blobs.h: the BLOBs of the test appliance's memory pool, and the
// retrieve and store streams the local-pool hook reaches them through. The pool the hook's
// open hands back is the MemoryBlobs object itself. A BLOB is named as the store names it with
// its default settings (hash of hashes): the data is cut into blocklets by the BLOB parser
// with the default parse function, and the tag is the MD5 of their MD5 digests in order (16
// bytes). Stitching from other BLOBs is not kept here: the hook has no such stream.
#pragma once
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dunmere/lib/dun_blob_parser.h"
#include "dunmere/lib/dun_filter.h"
#include "dunmere/lib/dun_local_pool.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_statistics.h"
#include "lib_trelmoor_c/blocklet_parser.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/sf_md5.h"

namespace appliance {

class MemoryBlobs {
public:
    std::atomic<int> aborts{0};
    std::atomic<int> writes{0};   // store-stream writes, each one a store of collected bytes

    // Sets the stream members of the hook's record.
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
    }

    // The tag of the data: the MD5 of its blocklets' digests, in order. Fails only when the
    // parser cannot allocate its buffers.
    static errstack_t *tag_of(const std::string &data, std::string &out) {
        dun_settings_t *settings = dun_settings_create();
        blocklet_parser_t *function = dun_settings_create_parser(settings);
        dun_blob_parser_t *parser = nullptr;
        errstack_t *error = dun_blob_parser_create(settings, function, nullptr, 0, nullptr, DUN_FILTER_TYPE_NONE,
                                                   nullptr, &parser);
        sf_md5_state_t state;
        sf_md5_init(&state);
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
            while (dun_blob_parser_next(parser, &blocklet)) {
                if ((blocklet.flags & DUN_PARSED_BLOCKLET_META_DATA) == 0) {
                    sf_md5_update(&state, blocklet.hash.digest, blocklet.hash.width);
                }
            }
            base += dun_blob_parser_finish(parser);
            position += fresh;
            if (final) break;
        }
        if (parser != nullptr) dun_blob_parser_destroy(parser);
        blocklet_parser_destroy(function);
        dun_settings_destroy(settings);
        if (error != nullptr) return error;
        uint8_t tag[SF_MD5_WIDTH];
        sf_md5_final(&state, tag);
        out.assign(reinterpret_cast<const char *>(tag), sizeof tag);
        return nullptr;
    }

    // Keeps the data as a BLOB under its tag.
    errstack_t *add(std::string data, std::string &key) {
        if (errstack_t *error = tag_of(data, key)) return error;
        std::lock_guard<std::mutex> hold(mutex_);
        blobs_[key] = std::make_shared<const std::string>(std::move(data));
        return nullptr;
    }
    // Whether the pool holds the BLOB, with its length (0 when it does not).
    bool find(const void *tag, uint64_t n, uint64_t *length) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = blobs_.find(std::string(static_cast<const char *>(tag), n));
        *length = found != blobs_.end() ? found->second->size() : 0;
        return found != blobs_.end();
    }
    bool holds(const std::string &tag) {
        std::lock_guard<std::mutex> hold(mutex_);
        return blobs_.count(tag) != 0;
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
    struct Retrieve {
        std::shared_ptr<const std::string> data;
        uint64_t position = 0;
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
        auto *self = static_cast<MemoryBlobs *>(pool);
        std::lock_guard<std::mutex> hold(self->mutex_);
        auto found = self->blobs_.find(std::string(static_cast<const char *>(tag), n));
        if (found == self->blobs_.end()) return es_create(5, "BLOB %s is not in the dunmere.", hex(tag, n).c_str());
        *stream = new Retrieve{found->second, 0};
        return nullptr;
    }
    static errstack_t *retrieve_read(void *, void *stream, void *buffer, uint64_t n, uint64_t *count) {
        auto *r = static_cast<Retrieve *>(stream);
        const uint64_t size = r->data->size();
        const uint64_t take = r->position >= size ? 0 : std::min(n, size - r->position);
        if (take > 0) memcpy(buffer, r->data->data() + r->position, take);
        r->position += take;
        *count = take;
        return nullptr;
    }
    static errstack_t *retrieve_seek(void *, void *stream, uint64_t offset) {
        static_cast<Retrieve *>(stream)->position = offset;
        return nullptr;
    }
    static uint64_t retrieve_length(void *, void *stream) { return static_cast<Retrieve *>(stream)->data->size(); }
    static uint64_t retrieve_tell(void *, void *stream) { return static_cast<Retrieve *>(stream)->position; }
    static bool retrieve_at_end(void *, void *stream) {
        auto *r = static_cast<Retrieve *>(stream);
        return r->position >= r->data->size();
    }
    static errstack_t *retrieve_finish(void *, void *stream, log_t *) {
        delete static_cast<Retrieve *>(stream);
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
        if (errstack_t *error = s->owner->add(std::move(s->data), key)) return error;
        s->kept = n;
        s->data.clear();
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

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> blobs_;
};

}  // namespace appliance
