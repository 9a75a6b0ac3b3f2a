// lib/common/mi_xdr_items.h: the item routines the MI body routines are written with.
// Private to the MI codecs.
//
// Strings and arrays are decoded with a bound no larger than what is left of the input:
// libtirpc allocates a decoded string or array at the length the peer claims before it
// reads the bytes, so an unchecked length of 4 GiB would be allocated for a 4 KiB reply.
#pragma once

#include <cstdint>

#include <rpc/types.h>
#include <rpc/xdr.h>

namespace mi_xdr {

constexpr u_int kUnbounded = ~0u;

// Bytes left to decode in a memory stream; no limit for other streams and other modes.
u_int room(XDR *xdrs);

inline bool_t i32(XDR *xdrs, int32_t *v) { return xdr_int(xdrs, v); }
inline bool_t u32(XDR *xdrs, uint32_t *v) { return xdr_u_int(xdrs, v); }
inline bool_t en(XDR *xdrs, enum_t *v) { return xdr_enum(xdrs, v); }
inline bool_t boolean(XDR *xdrs, bool_t *v) { return xdr_bool(xdrs, v); }
inline bool_t i64(XDR *xdrs, int64_t *v) { return xdr_quad_t(xdrs, v); }
inline bool_t u64(XDR *xdrs, uint64_t *v) { return xdr_u_quad_t(xdrs, v); }
inline bool_t opaque(XDR *xdrs, char *bytes, u_int n) { return xdr_opaque(xdrs, bytes, n); }

// A string of at most bound bytes (unbounded by default). A record with no string fails to
// encode; the check comes first because not every xdr_string makes it.
inline bool_t str(XDR *xdrs, char **s, u_int bound = kUnbounded) {
    if (xdrs->x_op == XDR_ENCODE && *s == nullptr) return FALSE;
    u_int left = room(xdrs);
    return xdr_string(xdrs, s, bound < left ? bound : left);
}

// A counted array of elements that each take at least 4 bytes on the wire.
template <class T>
bool_t array(XDR *xdrs, T **val, u_int *len, bool_t (*element)(XDR *, T *)) {
    u_int left = room(xdrs);
    u_int bound = left == kUnbounded ? kUnbounded : left / 4;
    return xdr_array(xdrs, reinterpret_cast<char **>(val), len, bound, sizeof(T),
                     reinterpret_cast<xdrproc_t>(element));
}

// A fixed vector of n elements, no count.
template <class T>
bool_t vector(XDR *xdrs, T *val, u_int n, bool_t (*element)(XDR *, T *)) {
    return xdr_vector(xdrs, reinterpret_cast<char *>(val), n, sizeof(T),
                      reinterpret_cast<xdrproc_t>(element));
}

}  // namespace mi_xdr
