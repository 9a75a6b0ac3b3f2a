// dunmere/lib/dun_trans_authenticate.h: Authenticate agrees one security method between the
// client's credential and the methods the selected virtual server allows, then runs it:
// nothing (None); a mutual proof of a shared password over SHA-1 or SHA-256 with AES (the
// password never travels: the client proves it knows H(P), the server that it holds
// H(H(P))), after which the "-AES" methods encipher every later parcel with the session key;
// or a switch of the connection to TLS. It has no reply error record: it runs as round trips
// on channels 1 to 5, and a failure closes the connection.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct log log_t;
typedef struct rope rope_t;
typedef struct transaction transaction_t;
typedef struct trm_secure_context trm_secure_context_t;
typedef struct dun_credential dun_credential_t;

// Client half. Errors: 10027 (refused: no password, wrong password, a password offered to a
// None server), 10028 (no common method), 10021 (protocol violations, replay or spoof
// suspicion, failures of the layer).
errstack_t *dun_trans_authenticate(transaction_t *transaction, const dun_credential_t *credential);

// Server half over the virtual server's security entries (dun_config_security_t: the method,
// the stored hash H(H(P)) as its key, whose first 20 or 32 bytes are used, and the TLS context;
// the first entry is the primary method): 0, or 2 after any failure (logged; the client sees only "Bye").
int dun_trans_authenticate_server(transaction_t *transaction, log_t *log, array_t *entries);

// The method names of the entries joined by ", ", appended to an empty rope.
void dun_trans_format_security_methods(const array_t *entries, rope_t *rope);

// The halves of the password exchange. The server's take the stored hash H(H(P)).
errstack_t *auth_client_none(transaction_t *transaction, const dun_credential_t *credential);
errstack_t *auth_client_sha_aes(transaction_t *transaction, const dun_credential_t *credential, bool encrypt);
errstack_t *auth_client_sha256_aes256(transaction_t *transaction, const dun_credential_t *credential, bool encrypt);
bool auth_server_sha_aes(transaction_t *transaction, log_t *log, const rope_t *password_hash, bool encrypt);
bool auth_server_sha256_aes256(transaction_t *transaction, log_t *log, const rope_t *password_hash, bool encrypt);

// H(H(password)) of a password method's digest (20 bytes for the SHA-1 methods, 32 for the
// SHA-256 ones), as a new rope: what a virtual server stores.
rope_t *dun_trans_authenticate_password_hash(uint32_t method, const char *password);
