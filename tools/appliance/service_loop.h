// tools/appliance/service_loop.h: what the loops of the appliance's services on the xcomm
// transport (management, data mover) share.
//
// The transport's clock: the state times of its connections are of the monotonic clock, and so
// are the services' own times of their connections.
//
// A failed poll: when the poll of its connections fails as a whole (the kernel refuses it,
// rather than a connection failing), a loop asking again at once would fail again at once, a
// core's worth of work for nothing. The loop waits a second before the next round, and the log
// says when such a run of failures starts and when it ends, not once a round.
//
// Connections that have not proved themselves yet (management: not authenticated; data mover:
// any, it has no login) are closed past their time limit, and give way for others by the rules
// of lib_trelmoor_c/server_admission.h: the management service's for openings, the data
// mover's places (close_late_and_surplus: while more hold a place than there are places, the
// one server_waiting_victim names gives its up).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "dm/inc/xcomm.h"
#include "lib_trelmoor_c/server_admission.h"

namespace appliance {

class ApplianceServices;

// A data-mover connection that holds a place: whether it is past its time limit, and its
// standing.
struct PlaceHolder {
    xcomm_fd_t *fd;
    bool late;
    server_waiting_t waiting;
};

// The connections being closed to make room for others: their ends, which the endpoint's
// connection-error callback counts while they are closed, count as given up (count_end).
using GivenUp = std::set<xcomm_fd_t *>;

// Closes the late ones, and those that give up their places while more than `places` are held.
// Called without the endpoint's mutex; the connections closed are counted as they end, by the
// endpoint's connection-error callback.
void close_late_and_surplus(xcomm_endp_t &endp, std::vector<PlaceHolder> holders, size_t places, uint64_t now_ms,
                            GivenUp &given_up);
// Closes a connection that gives up its place (see GivenUp).
void give_up(xcomm_endp_t &endp, xcomm_fd_t *fd, GivenUp &given_up);
// A connection's end, in the tally: given up or not.
void count_end(trm::UnauthenticatedTally &tally, const GivenUp &given_up, xcomm_fd_t *fd);

// Milliseconds of the monotonic clock, now or at a connection's state time.
uint64_t service_clock_ms();
uint64_t service_clock_ms(const struct timeval &when);

class FailedPolls {
public:
    // Whether a round's result (xcomm_select's or xcomm_endp_wait's) is a failure of the poll as
    // a whole, rather than of one connection, which the transport has shut down already.
    static bool of_the_poll(int result);

    // A round whose poll failed: logged when it starts a run; returns after a second, or at
    // once when `stopping` becomes true meanwhile.
    void failed(ApplianceServices &appliance, const char *service, const std::atomic<bool> &stopping);
    // A round whose poll worked: the end of a run of failures is logged.
    void passed(ApplianceServices &appliance, const char *service);

private:
    uint64_t run_ = 0;
};

}  // namespace appliance
