#pragma once
// Whole lines to standard output and standard error. Lines from different
// threads never interleave.

#include <filesystem>
#include <string_view>

namespace quorvel::platform {

void print_line(std::string_view line);
void print_error_line(std::string_view line);

// For a run whose standard output is one document another program reads
// (the self-check's JSON report): from now on print_line() writes to
// standard error, so that notices printed on the way (a settings file set
// aside) never mix into the document, which print_document() writes.
void reserve_standard_output();
void print_document(std::string_view text);

// From now on every printed line is also appended to the file at `path`
// (created when missing), flushed line by line, so the file is current
// after every line. A stream that cannot be written (a process started
// without a console) is skipped and the others still get the line. Returns
// false, and changes nothing, when the file cannot be opened.
bool tee_console_to(const std::filesystem::path& path);

// Appends `text` as it is to the tee's file only (for start markers).
void write_to_tee(std::string_view text);

// The tee file's descriptor, or -1: for the crash handler, which may not
// take the console's lock.
int console_tee_descriptor();

}  // namespace quorvel::platform
