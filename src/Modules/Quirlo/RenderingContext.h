#pragma once
// The state of one rendering: one outermost Process call and everything it renders below
// it (blocks, includes at every depth). Title ids are unique within it and start afresh with
// the next rendering, so a page carries the same anchors on every request. It also holds the
// byte budget that keeps includes from growing a page without end, and, when asked, the log
// of every answer the file system gave the rendering, so that a stored render can be proved
// still valid by asking the same questions again.
//
// A rendering runs on one thread: the context of the rendering in progress is reached
// through a thread-local pointer set by the outermost Process (see `Scope`).

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Utils/ScopedValue.h"

namespace Modules::Quirlo {

// One question the renderer put to the file system and the answer it got. A rendering is a
// function of its text, its path and these answers: the same answers give the same HTML.
struct FileObservation {
    enum class Kind : unsigned char { Content, Exists, IsDirectory, Canonical };
    Kind kind;
    std::string path;
    // The file's text (Content), the canonical path (Canonical), "1" or "" (Exists,
    // IsDirectory).
    std::string answer;
};

class RenderingContext {
  public:
    // `byte_limit`: bytes that includes may add to the page before they are refused (the
    // rendering is then marked `exceeded`). `record`: whether file answers are logged.
    explicit RenderingContext(std::size_t byte_limit = static_cast<std::size_t>(-1),
                              bool record = false);

    // The context of the rendering in progress on this thread; null outside any rendering.
    static RenderingContext* Current();

    // Makes `context` the current one for its lifetime, unless a rendering is already in
    // progress on this thread (an include re-entering Process shares the outer rendering).
    class Scope {
      public:
        explicit Scope(RenderingContext& context);
        // Whether this scope opened the rendering (it is the outermost one).
        bool outermost() const { return current_.saved() == nullptr; }

      private:
        Utils::ScopedValue<RenderingContext*> current_;
    };

    // A unique id for `base` within this rendering: `base` itself the first time, then
    // base-2, base-3 and so on, skipping any taken by a title that was itself such a form.
    std::string Unique(std::string base);
    // Forgets every id handed out.
    void ResetIds();
    // Every id handed out, in order.
    const std::vector<std::string>& ids() const { return ids_; }

    // Bytes counted so far.
    std::size_t used() const { return used_; }
    // Bytes still allowed to includes; 0 once exceeded.
    std::size_t remaining() const { return exceeded_ ? 0 : byte_limit_ - used_; }
    // Counts `bytes` added by an include; false (and the rendering is marked exceeded) when
    // they do not fit.
    bool Spend(std::size_t bytes);
    void MarkExceeded() { exceeded_ = true; }
    bool exceeded() const { return exceeded_; }

    // Logs an answer of the file system, when recording.
    void Observe(FileObservation::Kind kind, const std::string& path, std::string answer);
    bool recording() const { return record_; }
    std::vector<FileObservation>& observations() { return observations_; }

  private:
    std::vector<std::string> ids_;
    std::unordered_set<std::string> known_;
    // The next numeric suffix to try per base id, so a page of many equal titles stays
    // linear: suffixes below it are taken for good within the rendering.
    std::unordered_map<std::string, std::size_t> next_;

    std::size_t byte_limit_;
    std::size_t used_ = 0;
    bool exceeded_ = false;

    bool record_;
    std::vector<FileObservation> observations_;
};

}  // namespace Modules::Quirlo
