#include "HTTP/HTTP2Memory.h"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace HTTP {

namespace {

// Room for the blocks a session is made with (the frame buffer is 16 KiB and a few bytes,
// the table of streams 4 KiB); only the pages handed out are ever touched.
constexpr std::size_t kMapping = 32 * 1024;
// The frame buffer; smaller blocks placed on pages hold state, given back only when zero.
constexpr std::size_t kFrameBuffer = 16 * 1024;

std::size_t Page() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t PageRounded(std::size_t size) { return (size + Page() - 1) / Page() * Page(); }

bool AllZero(const char* bytes, std::size_t size) {
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

HTTP2Memory& Of(void* self) { return *static_cast<HTTP2Memory*>(self); }

}  // namespace

HTTP2Memory::~HTTP2Memory() {
    if (mapping_) ::munmap(mapping_, kMapping);
}

int HTTP2Memory::MakeServerSession(nghttp2_session** session,
                                   const nghttp2_session_callbacks* callbacks, void* user,
                                   const nghttp2_option* option) {
    void* mapping =
        ::mmap(nullptr, kMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without a mapping every block is malloc'd and nothing is given back.
    if (mapping != MAP_FAILED) mapping_ = static_cast<char*>(mapping);
    making_ = mapping_ != nullptr;
    nghttp2_mem hooks{this, Malloc, Free, Calloc, Realloc};
    const int made = nghttp2_session_server_new3(session, callbacks, user, option, &hooks);
    making_ = false;
    return made;
}

void HTTP2Memory::Release() {
    if (!used_ || count_ == 0) return;
    used_ = false;
    for (int i = 0; i < count_; ++i) {
        const Block& block = blocks_[i];
        if (!block.live) continue;
        char* at = mapping_ + block.at;
        if (block.size >= kFrameBuffer || AllZero(at, block.size))
            ::madvise(at, PageRounded(block.size), MADV_DONTNEED);
    }
}

void* HTTP2Memory::place(std::size_t size) {
    if (!making_ || size < Page() || count_ == kBlocks) return nullptr;
    const std::size_t pages = PageRounded(size);
    if (pages > kMapping - used_bytes_) return nullptr;
    blocks_[count_++] = {used_bytes_, size, true};
    void* at = mapping_ + used_bytes_;
    used_bytes_ += pages;
    return at;
}

int HTTP2Memory::placed(const void* block) const {
    const char* at = static_cast<const char*>(block);
    if (!mapping_ || at < mapping_ || at >= mapping_ + kMapping) return -1;
    for (int i = 0; i < count_; ++i) {
        if (blocks_[i].live && mapping_ + blocks_[i].at == at) return i;
    }
    return -1;
}

void* HTTP2Memory::Malloc(std::size_t size, void* self) {
    if (void* at = Of(self).place(size)) return at;
    return std::malloc(size);
}

void HTTP2Memory::Free(void* block, void* self) {
    HTTP2Memory& memory = Of(self);
    const int index = memory.placed(block);
    if (index < 0) return std::free(block);
    // Its pages stay mapped until the session's end, given back now.
    memory.blocks_[index].live = false;
    ::madvise(static_cast<char*>(block), PageRounded(memory.blocks_[index].size), MADV_DONTNEED);
}

void* HTTP2Memory::Calloc(std::size_t count, std::size_t size, void* self) {
    // Pages never handed out before are zeroed already.
    if (size != 0 && count <= SIZE_MAX / size) {
        if (void* at = Of(self).place(count * size)) return at;
    }
    return std::calloc(count, size);
}

void* HTTP2Memory::Realloc(void* block, std::size_t size, void* self) {
    HTTP2Memory& memory = Of(self);
    if (!block) return Malloc(size, self);
    const int index = memory.placed(block);
    if (index < 0) return std::realloc(block, size);
    // A placed block that changes size moves to the heap.
    void* moved = std::malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(size, memory.blocks_[index].size));
    Free(block, self);
    return moved;
}

}  // namespace HTTP
