#pragma once
// Media: the inline ((!image ...)) family (images, icons, pictures, audio, video) and the
// presentation links block (people or projects with avatars and links). Both write
// placeholders that the page's script completes: every media element carries
// data-status="unprocessed", and images carry their sources Base64-encoded with a plain
// fallback in a noscript element. The media module method is `Quirlo::ModuleMedia`; the
// presentation links method is the free function `ModulePresentationLinks`.

#include <string>
#include <string_view>
#include <vector>

#include "Reference/Quirlo.h"

namespace Reference::Quirlo {

// Plain substring tests on the first address of a video or an audio element.
inline constexpr std::string_view kYouTubeDomain = "youtube.com";
inline constexpr std::string_view kYouTubeShortDomain = "youtu.be";
inline constexpr std::string_view kVimeoDomain = "vimeo.com";
inline constexpr std::string_view kSoundCloudDomain = "soundcloud.com";
// The site owner's own domain as it appears inside an address. Avatars on it get their
// local variants, links on it a second favicon from the first variant.
inline constexpr std::string_view kOwnDomainMarker = ".kovra.org/";
inline constexpr std::string_view kLocalDomainMarkers[] = {".local/", ".gocal/", ".cir/"};

// The image placeholder for the addresses `links`, the media type `_type` and an optional
// `title` (written as both title and alt). Nothing is escaped.
std::string BuildHTMLImage(const std::vector<std::string>& links, std::string_view _type,
                           std::string_view title);

}  // namespace Reference::Quirlo
