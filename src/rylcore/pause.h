#pragma once
// What a stream connection that is not read (paused) still does, in one
// place. A connection is paused for one or more reasons
// (IConnection::PauseReason), each set and cleared on its own; it is read
// again once none is left.
//
// Who waits for whom, per reason (an arrow: "is not read until"):
// - kPauseOwnOutput: peer -> the peer itself (it reads its own replies).
// - kPauseForward: client -> a component's socket takes its requests (the
//   component reads), or a client number frees (an answer comes back, a
//   closed client's hold runs out).
// - kPauseFrameRoom: peer -> room for unfinished frames comes back (another
//   frame ends or its connection closes), or the budget drains.
// - kPauseShare: peer -> its own replies are down to the resume level (it
//   reads), or the replies others owe drain.
// A component's own connection waits for none of its clients: it takes no
// frame room and no share pause, and its answers are what gives its clients'
// room back; pushed output never waits (it is cut instead), so none of these
// arrows can close a cycle through the server. Two components that ask each
// other from the threads that read their own requests can wait on each
// other: the component library's send bound breaks that (README).
//
// While paused a connection is
// - watched: for its end, always (the peer's FIN as EPOLLRDHUP, reset and
//   hang-up), and for room while its output waits; a peer that ends while
//   paused is closed as one that ends while read would be, and gives back
//   all it holds;
// - timed: its frame clock runs unless a reason is for someone else's sake
//   (ForOthers): a pause the peer keeps up itself by not reading its own
//   replies does not stop the clock that bounds its unfinished frame;
// - holding: its receive block (counted as frame room when large), the room
//   of its unfinished frame, the output it owes and was pushed, its window
//   shares towards components and the client numbers they gave it, and its
//   address's connection place; its close gives all of them back.
#include <sys/epoll.h>

#include <cstdint>

#include "rylcomm/conn/IConnection.h"

namespace stream_pause {

// Reasons a connection does not keep up itself: the party it waits for
// owns the delay.
constexpr uint32_t kForOthers = IConnection::kPauseForward | IConnection::kPauseFrameRoom | IConnection::kPauseShare;

inline bool ForOthers(uint32_t reasons) { return (reasons & kForOthers) != 0; }
// Whether the clock of a started frame runs under these reasons.
inline bool FrameClockRuns(uint32_t reasons) { return !ForOthers(reasons); }

// The epoll interest of a stream: input while read, its peer's end always
// (error and hang-up are reported whatever is asked), room while output
// waits.
inline uint32_t StreamEvents(bool readable, bool writable) {
  return (readable ? static_cast<uint32_t>(EPOLLIN) : static_cast<uint32_t>(EPOLLRDHUP)) |
         (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u);
}

}  // namespace stream_pause
