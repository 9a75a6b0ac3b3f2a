// dunmere/lib/dun_trans_verify.h: the verify transactions, both halves: Verify (code 21),
// Verify2 (44), VerifyBLOB (22) and VerifyCluster (37). Numbers travel as unsigned decimal
// text, texts without a terminating zero; a reply carries its error on channels 0 and 1 and
// its answer ("OK", "Corrupt", "Error", "Requested"; "Valid" or "Fail") on channel 2.
//
// Verify2 stays open while the server verifies: the client may cancel it by writing "C" on
// channel 2, and a lost connection cancels it too ("Cancel Transaction" on the transaction's
// observations, which the verification's progress checks read).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include <string>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct transaction transaction_t;
typedef struct dun_session_handle dun_session_handle_t;

// The status texts of the replies, by status (0 OK, 1 Corrupt, 2 Error, 3 Requested).
const char *dun_trans_verify_status_text(uint32_t status);
// A reply's status text back to its value: 2 for a text no status has, and for "Requested"
// unless `requested` allows it.
uint32_t dun_trans_verify_status_value(const std::string &text, bool requested);
// A number of a request: plain decimal digits only (no sign, no space, nothing after them).
bool dun_trans_verify_parse_u32(const std::string &text, uint32_t *value);
// The cluster list text of Verify2 ("1,2,3"): false when a piece is empty, not decimal, or
// beyond a u32. `clusters` gets a new array of u32 (NULL for an empty text).
bool dun_trans_verify_parse_clusters(const std::string &text, array_t **clusters);
std::string dun_trans_verify_clusters_text(const array_t *clusters);

// A local session's verification reports its progress on the transaction's observations (and
// reads the client's cancel there) while a server half runs it, and only then.
void dun_trans_verify_observe(transaction_t *transaction, dun_session_handle_t *session);
void dun_trans_verify_unobserve(dun_session_handle_t *session);

// A client half's end: end of transaction both ways, the error and the status text of
// channel 2 (see dun_trans_verify_status_value), the reset.
errstack_t *dun_trans_verify_client_reply(transaction_t *transaction, bool requested, uint32_t *status);
// A server half's answer: the error (taken; NULL for none) on channels 0 and 1, logged; `answer`
// (NULL for none) on channel 2; with `wait_client` the client's end of transaction first; then
// this side's and the reset. False when the layer failed.
bool dun_trans_verify_server_reply(transaction_t *transaction, log_t *log, errstack_t *error, const char *answer,
                                   bool wait_client);

// Client halves; status and valid are set even when an error comes back. A failure of the
// transaction layer is 10021.
errstack_t *dun_trans_verify(transaction_t *transaction, uint32_t actions, uint32_t *status);
// Until the server answers it polls the connection; when the process is told to end, it asks
// the server to cancel ("C") and reads the answer as usual.
errstack_t *dun_trans_verify2(transaction_t *transaction, uint32_t actions, bool skip_compact,
                              const array_t *clusters, uint32_t *status);
errstack_t *dun_trans_verify_blob(transaction_t *transaction, const void *tag, uint64_t length, bool *valid);
errstack_t *dun_trans_verify_cluster(transaction_t *transaction, uint32_t action, uint32_t cluster, bool wait,
                                     uint32_t *status);

// Server halves on the connection's session: 0 done, 1 an error was sent, 2 the connection is
// to be dropped (a request that does not parse, or a failure of the layer).
int dun_trans_verify_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
int dun_trans_verify2_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
int dun_trans_verify_blob_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);
int dun_trans_verify_cluster_server(transaction_t *transaction, log_t *log, dun_session_handle_t *session);

// How long one wait for input of the Verify2 loops lasts, in microseconds (250 ms; tests
// shorten it).
void dun_trans_verify2_set_poll_wait(int64_t microseconds);
