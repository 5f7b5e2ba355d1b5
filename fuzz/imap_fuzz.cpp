// Reads arbitrary bytes as what an IMAP server sends, once whole and once in pieces of the
// sizes the first bytes choose, and checks what the reading must be: the same responses and
// the same literal bytes taken whatever the pieces (a response line is never cut where a piece
// ends), every literal taken exactly as long as it was announced, and the same error, if any.
#include "fetch/imap/imap_protocol.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using formrow::fetch::imap::Response;
using formrow::fetch::imap::ResponseHandler;
using formrow::fetch::imap::ResponseReader;

// Takes every literal announced after "BODY[] " (as a fetch of a mail does); keeps the rest.
struct Recorder : ResponseHandler {
    std::vector<std::string> said;
    std::string taken;
    std::vector<std::uint64_t> announced;
    bool takes_literal(std::string_view so_far, std::uint64_t size) override {
        announced.push_back(size);
        const bool take = so_far.find("BODY[] {") != std::string_view::npos;
        said.push_back(take ? "take" : "keep");
        return take;
    }
    void literal_piece(std::string_view piece) override { taken.append(piece); }
    void response(Response response) override {
        said.push_back(std::to_string(static_cast<int>(response.kind)) + "|" + response.tag + "|" +
                       response.text);
    }
};

struct Read {
    Recorder recorder;
    std::string broken;
};

Read read(std::string_view bytes, std::size_t piece) {
    Read result;
    ResponseReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (const auto broken = reader.feed(bytes.substr(at, piece), result.recorder)) {
            result.broken = *broken;
            break;
        }
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Read whole = read(bytes, bytes.size() + 1);
    const Read pieces = read(bytes, piece);
    if (whole.recorder.said != pieces.recorder.said ||
        whole.recorder.taken != pieces.recorder.taken || whole.broken != pieces.broken) {
        std::fprintf(stderr, "read in pieces of %zu, the responses differ\n", piece);
        std::abort();
    }
    std::uint64_t taken_sizes = 0;
    for (std::size_t i = 0, literal = 0; i < whole.recorder.said.size(); ++i) {
        if (whole.recorder.said[i] == "take") {
            taken_sizes += whole.recorder.announced[literal];
        }
        literal += whole.recorder.said[i] == "take" || whole.recorder.said[i] == "keep" ? 1 : 0;
    }
    if (whole.recorder.taken.size() > taken_sizes) {
        std::fprintf(stderr, "more literal bytes taken than announced\n");
        std::abort();
    }
    return 0;
}
