/*
 * Wraps a libsndfile handle in an owning object and works out which format word an output file
 * gets. Names are looked up in two constant tables, one for containers and one for encodings, and
 * the two values are OR-ed into the word that create() passes to sf_open. A SoundFile starts in
 * openRead() or create(), moves frames with read() or write(), and ends in close() or the
 * destructor. Of those two, only close() reports a failure to finish the file.
 */
#include "hushwarden-process/SoundFile.h"

#include <stdexcept>
#include <utility>

#include "hushwarden-process/ProcessOptions.h"

namespace vantorell::hushwarden {
namespace {

struct Named {
    const char* name;
    int value;
};

constexpr Named kContainers[] = {
    {"wav", SF_FORMAT_WAV},  {"flac", SF_FORMAT_FLAC}, {"aiff", SF_FORMAT_AIFF},
    {"caf", SF_FORMAT_CAF},  {"w64", SF_FORMAT_W64},   {"ogg", SF_FORMAT_OGG},
    {"mp3", SF_FORMAT_MPEG},
};

// Kept apart from the containers because "mp3" is in both tables with different values: the major
// format there, the layer III subtype here.
constexpr Named kEncodings[] = {
    {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24},       {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},  {"double", SF_FORMAT_DOUBLE},      {"vorbis", SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OPUS},    {"mp3", SF_FORMAT_MPEG_LAYER_III},
};

// The match is exact and case-sensitive, so "WAV" is not found. The array size is deduced, so one
// function serves both tables.
template <std::size_t N>
std::optional<int> byName(const Named (&table)[N], const std::string& name) {
    for (const Named& entry : table) {
        if (name == entry.name) return entry.value;
    }
    return std::nullopt;
}

template <std::size_t N>
std::string names(const Named (&table)[N]) {
    std::string text;
    for (const Named& entry : table) {
        if (!text.empty()) text += ", ";
        text += entry.name;
    }
    return text;
}

int usualEncoding(int container) {
    switch (container) {
        case SF_FORMAT_OGG:
            return SF_FORMAT_VORBIS;
        case SF_FORMAT_MPEG:
            return SF_FORMAT_MPEG_LAYER_III;
        default:
            return SF_FORMAT_PCM_24;
    }
}

// Asks libsndfile without touching a file. The check looks at channels and rate as well as the
// format, so all three must be filled in.
bool writable(int format, unsigned channels, std::uint32_t sampleRateHz) {
    SF_INFO info{};
    info.format = format;
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(sampleRateHz);
    return sf_format_check(&info) != 0;
}

// libsndfile's last error as one line: on Windows its system errors end in the line break
// of the system's message text.
std::string libraryError(SNDFILE* file) {
    // A null handle asks for the error of the last failed open, when there is no handle to ask.
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

std::optional<int> containerByName(const std::string& name) {
    return byName(kContainers, name);
}
std::optional<int> encodingByName(const std::string& name) {
    return byName(kEncodings, name);
}
std::string containerNames() {
    return names(kContainers);
}
std::string encodingNames() {
    return names(kEncodings);
}

int outputFormat(int inputFormat, const std::string& container, const std::string& encoding,
                 unsigned channels, std::uint32_t sampleRateHz) {
    // The mask keeps the container bits and drops the input's subtype and byte-order bits, so the
    // output gets the container's default byte order. An unknown name becomes 0, which is no
    // container and fails the writable() check below.
    const int major = container.empty() ? (inputFormat & SF_FORMAT_TYPEMASK)
                                        : containerByName(container).value_or(0);
    if (!encoding.empty()) {
        // An encoding asked for by name is used or refused, never swapped for another.
        const int format = major | encodingByName(encoding).value_or(0);
        if (!writable(format, channels, sampleRateHz)) {
            throw UsageError(
                "cannot write " +
                (container.empty() ? "the input's format" : "format '" + container + "'") +
                " with encoding '" + encoding + "' at " + std::to_string(sampleRateHz) + " Hz, " +
                std::to_string(channels) + " channel(s)");
        }
        return format;
    }
    int format = major | (inputFormat & SF_FORMAT_SUBMASK);
    // For example, a float WAV with --format flac first tries FLAC with float, which FLAC cannot
    // hold, and then settles on FLAC with 24-bit PCM. The check after this covers both outcomes.
    if (!writable(format, channels, sampleRateHz)) format = major | usualEncoding(major);
    if (!writable(format, channels, sampleRateHz)) {
        throw UsageError("cannot write " +
                         (container.empty() ? "the input's format" : "format '" + container + "'") +
                         " at " + std::to_string(sampleRateHz) + " Hz with " +
                         std::to_string(channels) + " channel(s); choose --format/--encoding");
    }
    return format;
}

SoundFile::SoundFile(SNDFILE* file, const SF_INFO& info, std::string path) noexcept
    : file_(file), info_(info), path_(std::move(path)) {}

SoundFile SoundFile::openRead(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw UsageError("cannot read '" + path + "': " + libraryError(nullptr));
    }
    return SoundFile(file, info, path);
}

SoundFile SoundFile::create(const std::string& path, int format, unsigned channels,
                            std::uint32_t sampleRateHz) {
    SF_INFO info{};
    info.format = format;
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(sampleRateHz);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw UsageError("cannot write '" + path + "': " + libraryError(nullptr));
    }
    // Has to be set before the first write. Without it a sample beyond full scale can wrap around
    // to the opposite sign in an integer encoding; with it, 1.2 is stored in 16 bits as 32767.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return SoundFile(file, info, path);
}

// The source is left with a null handle, so its destructor does not close the file a second time.
SoundFile::SoundFile(SoundFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      info_(other.info_),
      path_(std::move(other.path_)) {}

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        // The file held until now is closed first and the result of that is dropped; call close()
        // beforehand if a failure matters.
        if (file_ != nullptr) sf_close(file_);
        file_ = std::exchange(other.file_, nullptr);
        info_ = other.info_;
        path_ = std::move(other.path_);
    }
    return *this;
}

SoundFile::~SoundFile() {
    if (file_ != nullptr) sf_close(file_);
}

std::size_t SoundFile::read(float* interleaved, std::size_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, static_cast<sf_count_t>(frames));
    // libsndfile returns 0 both at the end of the file and on an error, so the handle's error
    // state tells them apart. A short count above 0 is passed on as a normal result.
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
        throw std::runtime_error("reading '" + path_ + "' failed: " + libraryError(file_));
    }
    return static_cast<std::size_t>(got);
}

void SoundFile::write(const float* interleaved, std::size_t frames) {
    const sf_count_t put = sf_writef_float(file_, interleaved, static_cast<sf_count_t>(frames));
    if (put != static_cast<sf_count_t>(frames)) {
        throw std::runtime_error("writing '" + path_ + "' failed: " + libraryError(file_));
    }
}

void SoundFile::close() {
    if (file_ == nullptr) return;
    // The handle is cleared before the result is looked at, so the destructor does not close it
    // again even when this throws. With the handle gone, the message has to come from the returned
    // code.
    const int rc = sf_close(std::exchange(file_, nullptr));
    if (rc != 0) {
        throw std::runtime_error("finishing '" + path_ + "' failed: " + sf_error_number(rc));
    }
}

}  // namespace vantorell::hushwarden
