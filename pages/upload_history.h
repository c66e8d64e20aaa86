// Each uploaded file goes into the history with its name, size and
// SHA-256. The digest of a large file takes a while, so it is worked out
// beside the requests and filled in when done; an upload is not held up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "records/store.h"

// Call right after the file was put in place: the digest is of the bytes
// placed then, even if another upload replaces the file meanwhile.
void RecordUploadedFile(const std::filesystem::path& path, const std::string& name, std::uint64_t size,
                        const records::Actor& actor);

// Waits until every digest asked for so far is written (tests, shutdown).
void FinishUploadDigests();
