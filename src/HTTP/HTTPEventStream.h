#pragma once
// A response that stays open after its handler has returned: an event stream
// (text/event-stream). The handler opens it on its writer (HTTPResponseWriter::OpenEventStream)
// and keeps this handle; events are pushed later, from any thread, and the connection that
// carries the stream (chunked HTTP/1.1, or DATA frames of an h2 stream) takes them from here.
// The handle outlives its connection harmlessly: once the client has gone or the server has
// stopped, Send says so and the pusher can let go of it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace HTTP {

class HTTPEventStream {
  public:
    // Events queued and not yet taken by the connection, at most: a client that does not read
    // them is not worth a growing buffer, and its stream is closed instead.
    static constexpr std::size_t kPendingLimit = 64 * 1024;

    // Queues one event whose data is `data` (each line of it a "data:" line, then a blank
    // line). Thread-safe. False, with nothing queued, once the stream is closed; a stream
    // whose client lets kPendingLimit bytes pile up is closed here.
    bool Send(std::string_view data);
    // Ends the stream: what is queued still goes out, then the end. Thread-safe; idempotent.
    void Close();
    // Whether Send may still queue events. Thread-safe.
    bool IsOpen() const;

    // For the connection carrying the stream. `wake` is called, on whatever thread pushed,
    // whenever bytes are queued or the stream closes; it must only hand the work to the
    // connection's own thread. Called once; a stream closed, or with events queued, before
    // is woken at once.
    void Attach(const std::function<void()>& wake);
    // Takes the bytes queued so far (the events' wire text); `ended` tells whether the
    // stream is closed, so that nothing will follow them.
    std::string Take(bool& ended);
    // The connection is gone: the stream closes and nobody is woken any more.
    void Detach();

    // The streams open in the process at any time, at most `most`: Reserve counts one more
    // and says whether it fitted (false: nothing counted), Release counts one less.
    static bool Reserve(std::size_t most);
    static void Release();
    // How many are counted now.
    static std::size_t Open();

  private:
    mutable std::mutex mutex_;
    std::string pending_;
    bool closed_ = false;
    std::function<void()> wake_;
};

}  // namespace HTTP
