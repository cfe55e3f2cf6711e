#pragma once
// Rendering kept off the network threads. While DeferRendering is set on a thread, the routes
// manager renders no document: it puts under the key kDeferredKey a function that finishes
// the response dictionary it is given (from the document the lookup opened) and returns at
// once, and the HTTP adapter calls that function on the server's work pool. A dispatcher that
// marks the key with true instead has the adapter run the whole request again there, where
// the flag is clear. Only the adapter sets it, around one dispatch.

namespace Models {

inline thread_local bool DeferRendering = false;
inline constexpr const char* kDeferredKey = "deferred";
// Set while the adapter dispatches a deferred request again on the pool: the request and
// its domains were traced by the first dispatch, and each request is traced once.
inline thread_local bool DispatchRepeated = false;

}  // namespace Models
