#pragma once
// Renders the same document with the renderer and with the frozen copy of the engine kept in
// Reference/, and says where the two part. The engine is rewritten for speed; this is what
// proves that no byte of output moved. Shared by the differential test and its fuzz target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Differential {

// A Quirlo document drawn from `seed`: always the same for the same seed. It mixes every
// module, nested inline markup, every fence kind, options blocks, includes of the fixture
// files, then damages the text (cut markup, overlapping marks, CR LF and lone CR line ends,
// non-ASCII and invalid UTF-8).
std::string GenerateDocument(std::uint64_t seed);

// The path to render generated documents under: a file in the fixture folder, so that its
// includes find the fixture files.
std::string FixturePath();

// Renders `document` at `path` with a renderer of each engine whose ids start from nothing;
// the empty text when HTML, options and title ids are identical, otherwise a description
// of the first difference.
std::string Compare(std::string_view document, const std::string& path);

// Every file of the committed fuzz corpus of the renderer and of the renderer's fixture
// folders, as (path, content).
std::vector<std::pair<std::string, std::string>> CorpusAndFixtures();

}  // namespace Differential
