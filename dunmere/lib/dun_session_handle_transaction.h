// dunmere/lib/dun_session_handle_transaction.h: the start and finish of a session handle's
// transaction: TransactionStart and TransactionFinish on a remote session, nothing on a local
// one (its transaction runs from creation to destruction).
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct dun_session_handle dun_session_handle_t;

errstack_t *dun_session_handle_start(dun_session_handle_t *session);
errstack_t *dun_session_handle_finish(dun_session_handle_t *session);
