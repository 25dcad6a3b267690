#pragma once

#include "LirvexCore/providers/ConfigEditor.h"
#include "LirvexCore/providers/ConfigFileBuffer.h"

#include <filesystem>
#include <string>
#include <utility>

namespace lirvex {

// What every settings-file editor shares: the file's text, read from and written to the file at
// `fileURL`. The editor keeps the text to itself, so that only its entry operations change it.
class ConfigFileEditor : public ConfigEditor {
public:
    const std::filesystem::path& fileURL() const override { return buffer_.fileURL; }
    const std::string& text() const override { return buffer_.text; }
    void read() override { buffer_.read(); }
    bool write() override { return buffer_.write(); }

    // Takes `text` as though it had just been read from the file, without touching the disk: how
    // tests, fuzz targets and benchmarks hand an editor the text to work on.
    void loadForTesting(std::string text) {
        buffer_.text = text;
        buffer_.loadedText = std::move(text);
    }

protected:
    explicit ConfigFileEditor(std::filesystem::path fileURL) : buffer_(std::move(fileURL)) {}

    // The text as the entry operations change it.
    std::string& editedText() { return buffer_.text; }

private:
    ConfigFileBuffer buffer_;
};

}  // namespace lirvex
