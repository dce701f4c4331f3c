// An audio file opened with libsndfile, read or written as interleaved 32-bit float frames
// (full scale 1.0), and the container and encoding names the file processor accepts.
//
// Threads: one thread per object. Owns the libsndfile handle; moving hands it over, copying is
// deleted. Opening failures are UsageError (the user named a file that cannot be used); read and
// write failures later on are std::runtime_error.
// REQUIRES: nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sndfile.h>

namespace vantorell::hushwarden {

// libsndfile's major format (SF_FORMAT_WAV, ...) for a container name, or none.
std::optional<int> containerByName(const std::string& name);
// libsndfile's subtype (SF_FORMAT_PCM_16, ...) for an encoding name, or none.
std::optional<int> encodingByName(const std::string& name);
// The accepted names, comma-separated, for help texts and messages.
std::string containerNames();
std::string encodingNames();

// The libsndfile format for the output: `container` and `encoding` when given (names as above),
// otherwise the input's; an encoding the chosen container cannot hold falls back to that
// container's usual one (24-bit PCM, Vorbis for Ogg, MPEG layer III for MP3). Throws UsageError
// when the combination cannot be written with `channels` at `sampleRateHz`.
int outputFormat(int inputFormat, const std::string& container, const std::string& encoding,
                 unsigned channels, std::uint32_t sampleRateHz);

class SoundFile {
  public:
    // Opens `path` for reading. Throws UsageError naming the file and libsndfile's reason.
    static SoundFile openRead(const std::string& path);
    // Creates (or replaces) `path` with `format` (libsndfile format word), `channels` and
    // `sampleRateHz`; samples outside -1..1 are clipped for integer encodings.
    // Throws UsageError naming the file and libsndfile's reason.
    static SoundFile create(const std::string& path, int format, unsigned channels,
                            std::uint32_t sampleRateHz);

    SoundFile(SoundFile&& other) noexcept;
    SoundFile& operator=(SoundFile&& other) noexcept;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile();

    unsigned channels() const noexcept { return static_cast<unsigned>(info_.channels); }
    std::uint32_t sampleRateHz() const noexcept {
        return static_cast<std::uint32_t>(info_.samplerate);
    }
    int format() const noexcept { return info_.format; }
    const std::string& path() const noexcept { return path_; }

    // Reads up to `frames` frames into `interleaved` (frames x channels floats); returns how
    // many were read, 0 at the end. Throws std::runtime_error on a read error.
    std::size_t read(float* interleaved, std::size_t frames);
    // Writes `frames` frames. Throws std::runtime_error when not all were written.
    void write(const float* interleaved, std::size_t frames);
    // Finishes the file (headers, encoder flush). Throws std::runtime_error on failure.
    void close();

  private:
    SoundFile(SNDFILE* file, const SF_INFO& info, std::string path) noexcept;

    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    std::string path_;
};

}  // namespace vantorell::hushwarden
