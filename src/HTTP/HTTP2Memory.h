#pragma once
// The protocol library's allocator for one HTTP/2 session. The library makes two larger
// blocks with a session and keeps them for its whole life: a 16 KiB buffer for the frames it
// sends, whose bytes matter only while a frame is being taken out, and its table of streams,
// all zeros whenever no stream is open. On a connection that sits idle both would stay
// resident. This allocator puts them on pages of their own, in one mapping per session, and
// the session gives those pages back to the system whenever it is idle: touched again, they
// come back zeroed. Every other block is plain malloc. One thread at a time (the session's).

#include <cstddef>

struct nghttp2_session;
struct nghttp2_session_callbacks;
struct nghttp2_option;

namespace HTTP {

class HTTP2Memory {
  public:
    HTTP2Memory() = default;
    // Unmaps the session's pages; the library's session is deleted before.
    ~HTTP2Memory();
    HTTP2Memory(const HTTP2Memory&) = delete;
    HTTP2Memory& operator=(const HTTP2Memory&) = delete;

    // Makes the server's session (nghttp2_session_server_new3 with this allocator) and returns
    // its result. Blocks of a page or more made with it get pages of their own; those made
    // later are plain malloc. Once only.
    int MakeServerSession(nghttp2_session** session, const nghttp2_session_callbacks* callbacks,
                          void* user, const nghttp2_option* option);
    // The library has written frames since the last Release (its send call returned bytes).
    void Used() { used_ = true; }
    // Gives back the pages of the frame buffer and of every other such block that holds only
    // zeros. Only while the library holds no frame in its buffer: its send call has returned
    // 0 since it last returned bytes.
    void Release();

  private:
    static void* Malloc(std::size_t size, void* self);
    static void Free(void* block, void* self);
    static void* Calloc(std::size_t count, std::size_t size, void* self);
    static void* Realloc(void* block, std::size_t size, void* self);
    // A block of `size` on pages of its own while the session is being made; null otherwise.
    void* place(std::size_t size);
    // The index of the placed block at `block`, or -1.
    int placed(const void* block) const;

    struct Block {
        std::size_t at = 0;  // offset in the mapping, a page boundary
        std::size_t size = 0;
        bool live = false;
    };
    static constexpr int kBlocks = 4;
    char* mapping_ = nullptr;
    std::size_t used_bytes_ = 0;  // pages of the mapping handed out
    Block blocks_[kBlocks];
    int count_ = 0;
    bool making_ = false;
    bool used_ = false;
};

}  // namespace HTTP
