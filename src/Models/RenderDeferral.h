#pragma once
// Rendering kept off the network threads. While DeferRendering is set on a thread, the routes
// manager renders no document: it marks the response with the key kDeferredKey (true) and
// returns at once, and the HTTP adapter runs the request again on the server's work pool,
// where the flag is clear. Only the adapter sets it, around one dispatch.

namespace Models {

inline thread_local bool DeferRendering = false;
inline constexpr const char* kDeferredKey = "deferred";

}  // namespace Models
