// The BLOB tag calculator.
//
// The differencing server feeds it what a peer sends, so what a peer can get wrong at the
// finish (bytes not tagged, blocklets missed or doubled at one position) is error 10031
// rather than an assertion; misuse by this process's own code stays an assertion.
#include "dunmere/lib/dun_tag_calculator.h"

#include <string.h>

#include "dunmere/lib/dun_blob_tag.h"
#include "dunmere/lib/dun_blocklet_hash.h"
#include "dunmere/lib/dun_error.h"
#include "dunmere/lib/dun_handle_store_parsed.h"
#include "dunmere/lib/dun_hooks.h"
#include "dunmere/lib/dun_parsed_blocklet.h"
#include "dunmere/lib/dun_settings.h"
#include "dunmere/lib/dun_wrapper.h"
#include "lib_trelmoor_c/hash_thread.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/signature.h"

// Builds a BLOB's tag step by step while its data or blocklets pass through, using whichever of
// three algorithms the settings chose at creation. Feeding calls that don't belong to the chosen
// algorithm return without effect, so a caller may issue both kinds. Progress is kept as a BLOB
// position, a count of hashed blocklets and a count of bytes seen, and finish compares these with
// the parsed store before it sets a tag. Blocklets that arrive away from the current position are
// only counted, then hashed from the store at the finish.
struct dun_tag_calculator {
    uint32_t head_guard;
    uint64_t position;        // BLOB offset up to which blocklets were tagged in order
    int64_t algorithm;
    // Cleared by the first blocklet that isn't at `position` and not set again, even if later ones
    // fit.
    bool in_order;
    hash_thread_t *hash_thread;   // "Hash"
    sgf_t *signature;             // "HashOfHashes"
    // Counts blocklets that went into the signature, not those that were skipped as out of order.
    uint64_t blocklets;
    // Includes the bytes of skipped blocklets, so it can run ahead of `position`.
    uint64_t bytes_seen;
    // Digest bytes taken from each blocklet hash, and also the width of a "Hash" tag.
    uint32_t hash_width;
    // Zero-length blocklets fed in order at `position`: the catch-up at the finish starts
    // after them rather than hashing them a second time.
    uint32_t fed_at_position;
    uint32_t tail_guard;
};

namespace {

// What a peer's data can make inconsistent.

errstack_t *inconsistent(const char *text) { return es_create(DUN_ERROR_PEER_DATA, "%s", text); }

// Hashes the blocklets that arrived out of order, reading them back from the store in BLOB
// order from where in-order tagging stopped.
errstack_t *catch_up(dun_tag_calculator_t *c, dun_store_parsed_handle_t *store) {
    // Blocklets sharing a position are numbered from 1. If two zero-length ones were already fed
    // there, reading starts with the third.
    uint32_t k = c->fed_at_position + 1;
    for (;;) {
        bool found = false;
        bool more = false;
        dun_parsed_blocklet_t blocklet;
        memset(&blocklet, 0, sizeof blocklet);
        errstack_t *error = dun_handle_store_parsed_blocklet_at(store, c->position, k, &found, &more, &blocklet);
        if (error != nullptr) return error;
        // Nothing at this position is either the end or a gap. Both return quietly, and the
        // caller's comparison of totals tells them apart.
        if (!found) return nullptr;
        // Zero-length blocklets may precede a data blocklet at one position, but nothing may
        // follow the data blocklet there, since it moves the position on.
        if (more && blocklet.unfiltered_length != 0) return inconsistent("Can't have more than one data blocklet.");
        sg_block(c->signature, blocklet.hash.digest, c->hash_width);
        c->blocklets++;
        // Adds nothing for a zero-length blocklet. With an empty one and then 50 bytes at position
        // 100, the first pass moves k from 1 to 2, the second moves the position to 150 and k back
        // to 1.
        c->position += blocklet.unfiltered_length;
        if (more) {
            k++;
        } else if (blocklet.unfiltered_length == 0) {
            // A zero-length blocklet with nothing after it at its position ends the BLOB.
            return nullptr;
        } else {
            k = 1;
        }
    }
}

errstack_t *finish_hash_of_hashes(dun_tag_calculator_t *c, dun_store_parsed_handle_t *store, dun_blob_tag_t *tag) {
    const uint64_t length = dun_handle_store_parsed_get_maximum(store);
    // Skipped blocklets count as seen, so a mismatch here means data never reached the calculator,
    // which reading the store back should not hide.
    if (length != c->bytes_seen) return inconsistent("Not all bytes have been tagged.");
    uint64_t counts[8];
    dun_handle_store_parsed_get_counts(store, counts);
    const uint64_t total = counts[0];
    // Equal counts mean every blocklet was hashed on arrival and the store needn't be read.
    if (c->blocklets != total) {
        // No blocklet was skipped, so the missing ones were never fed and there is nothing
        // legitimate to catch up on.
        if (c->in_order) return inconsistent("Blocklets missed when tagging a linear store.");
        if (errstack_t *error = catch_up(c, store)) return error;
    }
    uint8_t digest[SG_MAX_WIDTH];
    sg_final(c->signature, digest);
    // Catch-up may have stopped at a gap, or passed more blocklets than the store counts. The
    // digest is used only if both the blocklet count and the end position agree.
    if (c->blocklets != total || c->position != length) {
        return es_create(DUN_ERROR_PEER_DATA,
                         "Hash of blocklet hashes did not hash every blocklet. Hashed %lu of %lu blocklets. Hashed "
                         "%lu of %lu bytes.",
                         static_cast<unsigned long>(c->blocklets), static_cast<unsigned long>(total),
                         static_cast<unsigned long>(c->position), static_cast<unsigned long>(length));
    }
    dun_blob_tag_set(tag, digest, sg_width(c->signature));
    return nullptr;
}

}  // namespace

void dun_tag_calculator_check(const dun_tag_calculator_t *c) {
    TRM_ASSERT(c != nullptr, "Tag calculator is NULL.");
    TRM_ASSERT(c->head_guard == DUN_TAG_CALCULATOR_GUARD_HEAD, "MAG1.");
    // Each hashing algorithm must have its own worker object; the sequence tag needs neither, as
    // the store supplies it.
    switch (c->algorithm) {
        case DUN_SETTINGS_TAG_HASH:
            TRM_ASSERT(c->hash_thread != nullptr, "Hash thread needed for hash tag algorithm.");
            break;
        case DUN_SETTINGS_TAG_HASH_OF_HASHES:
            TRM_ASSERT(c->signature != nullptr, "Signature needed for hash of hashes tag algorithm.");
            break;
        case DUN_SETTINGS_TAG_SEQUENCE:
            break;
        default:
            TRM_FAIL("Unknown BLOB tag algorithm.");
    }
    TRM_ASSERT(c->tail_guard == DUN_TAG_CALCULATOR_GUARD_TAIL, "MAG2.");
}

void dun_tag_calculator_register_hooks(void) {
    dun_hook_tag_calculator_add_blocklet.set(&dun_tag_calculator_add_blocklet);
}

errstack_t *dun_tag_calculator_create(const dun_settings_t *settings, log_t *log, dun_tag_calculator_t **slot) {
    TRM_ASSERT(slot != nullptr && *slot == nullptr, "NULL context required.");
    dun_tag_calculator_register_hooks();
    const int64_t algorithm = dun_settings_get_integer(settings, DUN_SETTING_BLOBTag);
    // An unknown setting is reported as an error here because the check function would stop the
    // process on it later.
    if (algorithm != DUN_SETTINGS_TAG_HASH && algorithm != DUN_SETTINGS_TAG_HASH_OF_HASHES &&
        algorithm != DUN_SETTINGS_TAG_SEQUENCE) {
        return es_create(DUN_ERROR_BAD_VALUE, "Unknown BLOB tag algorithm.");
    }
    const uint32_t function = dun_settings_get_hash_function(settings);
    hash_thread_t *thread = nullptr;
    if (algorithm == DUN_SETTINGS_TAG_HASH) {
        // Started before the calculator is allocated, so a failure can return with nothing to free
        // and the slot still NULL.
        if (errstack_t *error = dun_wrapper_hash_thread_create(log, &thread, nullptr, function)) return error;
    }
    auto *c = static_cast<dun_tag_calculator_t *>(trm_mem_alloc(sizeof(dun_tag_calculator_t)));
    memset(c, 0, sizeof *c);
    c->head_guard = DUN_TAG_CALCULATOR_GUARD_HEAD;
    c->tail_guard = DUN_TAG_CALCULATOR_GUARD_TAIL;
    c->algorithm = algorithm;
    c->in_order = true;
    c->hash_thread = thread;
    if (algorithm == DUN_SETTINGS_TAG_HASH_OF_HASHES) c->signature = sg_create(function);
    c->hash_width = static_cast<uint32_t>(dun_settings_get_hash_width(settings));
    *slot = c;
    return nullptr;
}

void dun_tag_calculator_add_data(dun_tag_calculator_t *c, const void *bytes, uint64_t length, uint64_t position) {
    dun_tag_calculator_check(c);
    if (c->algorithm != DUN_SETTINGS_TAG_HASH) return;
    // The hash runs over one continuous stream: after 4096 bytes from position 0, the next call
    // must give position 4096.
    TRM_ASSERT(position == c->position, "BLOB tag algorithm Hash does support seeks.");
    hash_thread_hash(c->hash_thread, bytes, length);
    c->position += length;
    c->bytes_seen += length;
}

void dun_tag_calculator_add_blocklet(dun_tag_calculator_t *c, const dun_blocklet_hash_t *hash, uint64_t length,
                                     uint64_t position) {
    dun_tag_calculator_check(c);
    if (c->algorithm != DUN_SETTINGS_TAG_HASH_OF_HASHES) return;
    // Counted before the position test so that skipped blocklets still enter the total checked at
    // the finish.
    c->bytes_seen += length;
    // After 100 bytes at 0, a blocklet at 300 is skipped and the position stays 100. One of 200
    // bytes at 100 is then hashed and moves it to 300, where catch-up later finds the skipped one.
    if (position != c->position) {
        c->in_order = false;
        return;
    }
    sg_block(c->signature, hash->digest, c->hash_width);
    c->blocklets++;
    if (length != 0) {
        c->position += length;
        // The count belongs to the old position, so it restarts once data moves the position on.
        c->fed_at_position = 0;
    } else {
        c->fed_at_position++;
    }
}

void dun_tag_calculator_wait(dun_tag_calculator_t *c) {
    dun_tag_calculator_check(c);
    if (c->algorithm == DUN_SETTINGS_TAG_HASH) hash_thread_wait(c->hash_thread);
}

errstack_t *dun_tag_calculator_finish(dun_tag_calculator_t *c, dun_store_parsed_handle_t *store, log_t *log,
                                      dun_blob_tag_t *tag) {
    dun_tag_calculator_check(c);
    switch (c->algorithm) {
        case DUN_SETTINGS_TAG_HASH: {
            if (dun_handle_store_parsed_get_maximum(store) != c->bytes_seen) {
                return inconsistent("Not all bytes have been tagged.");
            }
            // The signature may be read only after the hash thread has worked through the data it
            // was given.
            hash_thread_wait(c->hash_thread);
            uint8_t digest[SG_MAX_WIDTH];
            hash_thread_get_signature(c->hash_thread, digest);
            dun_blob_tag_set(tag, digest, c->hash_width);
            return nullptr;
        }
        case DUN_SETTINGS_TAG_SEQUENCE:
            return dun_handle_store_parsed_sequence_tag(store, log, tag);
        default:
            // The check above has already stopped on unknown algorithms, so only the hash of
            // hashes is left.
            return finish_hash_of_hashes(c, store, tag);
    }
}

int64_t dun_tag_calculator_get_algorithm(const dun_tag_calculator_t *c) { return c->algorithm; }

void dun_tag_calculator_destroy(dun_tag_calculator_t *c) {
    dun_tag_calculator_check(c);
    // At most one of the two objects exists, depending on the algorithm, and a sequence calculator
    // has neither.
    if (c->hash_thread != nullptr) hash_thread_destroy(c->hash_thread);
    if (c->signature != nullptr) sg_destroy(c->signature);
    c->head_guard = DUN_TAG_CALCULATOR_DEAD_HEAD;
    c->tail_guard = DUN_TAG_CALCULATOR_DEAD_TAIL;
    trm_mem_free(c);
}
