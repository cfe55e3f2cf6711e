#pragma once
// The client side of every content coding the server sends, for tests: the body back to its
// bytes, checked whole. An unknown coding or a stream that does not decode fails the test.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Support/Gunzip.h"

namespace coding_test {

inline std::string Decode(std::string_view coding, std::string_view encoded) {
    if (coding == "gzip") return gzip_test::Gunzip(encoded);
    if (coding == "zstd") {
        const unsigned long long size = ZSTD_getFrameContentSize(encoded.data(), encoded.size());
        // The server writes the size into the frame: a stream without it is a fault.
        EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return "";
        std::string out(size, '\0');
        const size_t got = ZSTD_decompress(out.data(), out.size(), encoded.data(), encoded.size());
        EXPECT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
        EXPECT_EQ(got, size);
        return ZSTD_isError(got) ? "" : out;
    }
    if (coding == "br") {
        std::string out;
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t available_in = encoded.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(encoded.data());
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t chunk[16384];
            size_t available_out = sizeof chunk;
            std::uint8_t* next_out = chunk;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                                   &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        }
        BrotliDecoderDestroyInstance(state);
        EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
        EXPECT_EQ(available_in, 0u);
        return result == BROTLI_DECODER_RESULT_SUCCESS ? out : "";
    }
    ADD_FAILURE() << "no decoder for \"" << coding << "\"";
    return "";
}

}  // namespace coding_test
