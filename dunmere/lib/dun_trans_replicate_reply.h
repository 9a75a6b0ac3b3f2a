// dunmere/lib/dun_trans_replicate_reply.h: the steps ReplicateBLOB and ReplicateBLOBV2 share.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_observe trm_observe_t;

// "Update Reference Counts on Target" and "Skip Compression".
void dun_trans_replicate_observe_options(trm_observe_t *observer, bool update_references, bool skip_compression);
// The server's reply (takes `error`): a lost remote connection (10021) becomes 10029 and drops
// this connection; the observations on their channel when asked for and all went well; the
// error reported for the source tag (`tag_bytes`, NULL: none) on channels 0 and 1; the target
// tag on its channel after a success when `send_tag`; end of transaction and the reset.
int dun_trans_replicate_reply(transaction_t *t, log_t *log, errstack_t *error, const rope_t *tag_bytes,
                              uint32_t observation_channel, bool observations, uint32_t tag_channel,
                              const std::string &target_tag, bool send_tag);
