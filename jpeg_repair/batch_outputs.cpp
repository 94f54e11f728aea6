// Settling each file of a batch in input order: its copy moved from the
// staging file to a free name in one step that cannot replace a file.
#include "jpeg_repair/batch_outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace jpeg_repair::detail {
namespace fs = std::filesystem;

RepairResult failed_result(std::string note) {
  RepairResult result;
  result.notes.push_back(std::move(note));
  return result;
}

namespace {

std::string system_text(int err) { return std::strerror(err); }

// The system's reason why this process may not create entries in `dir`.
std::optional<std::string> folder_write_problem(const fs::path& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return system_text(errno);
  return std::nullopt;
}

}  // namespace

void remove_file_quietly(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

std::optional<std::string> output_folder_problem(const fs::path& output_dir) {
  const fs::path dir = output_dir.empty() ? fs::path(".") : output_dir;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return system_text(ENOTDIR) + ": '" + dir.string() + "'";
    if (auto problem = folder_write_problem(dir)) return *problem + ": '" + dir.string() + "'";
    return std::nullopt;
  }
  // It would be made at the first write: its nearest existing ancestor must
  // be a folder that takes new entries.
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    const fs::file_status up_status = fs::status(up, ec);
    if (fs::exists(up_status)) {
      if (!fs::is_directory(up_status)) return system_text(ENOTDIR) + ": '" + dir.string() + "'";
      if (auto problem = folder_write_problem(up)) return *problem + ": '" + dir.string() + "'";
      return std::nullopt;
    }
    if (up == up.parent_path()) break;
  }
  return std::nullopt;
}

BatchOutputs::BatchOutputs(fs::path output_dir, const std::vector<fs::path>& inputs)
    : output_dir_(std::move(output_dir)), inputs_(inputs), namer_(output_dir_, inputs) {
  std::error_code ec;
  if (fs::is_directory(output_dir_, ec)) remove_stale_temporaries(output_dir_);
}

void BatchOutputs::require_usable_folder() const {
  if (const auto problem = output_folder_problem(output_dir_)) {
    throw OutputFolderError("The output folder cannot take the repaired files: " + *problem, *problem);
  }
}

std::optional<std::size_t> BatchOutputs::repeat_of(std::size_t index) {
  const auto [at, fresh] = first_of_.emplace(file_identity_key(inputs_[index]), index);
  if (fresh || at->second == index) return std::nullopt;
  return at->second;
}

OutputNamer::Choice& BatchOutputs::choice(std::size_t index) {
  auto it = choices_.find(index);
  if (it == choices_.end()) it = choices_.emplace(index, namer_.choose(inputs_[index])).first;
  return it->second;
}

fs::path BatchOutputs::staging_path(std::size_t index) {
  return temporary_path_for(choice(index).path);
}

void BatchOutputs::settle(std::size_t index, FileOutcome& outcome, const fs::path& staged,
                          bool stop_seen) {
  RepairResult& result = outcome.result;
  if (result.repaired && result.output_path && *result.output_path == staged) {
    try {
      // Each retry follows a name that someone else created in the
      // meantime; this many in a row means something keeps creating them.
      OutputNamer::Choice& placed = choice(index);
      int attempts = 0;
      while (!place_new_file(staged, placed.path)) {
        if (++attempts == 1000) {
          throw WriteError("No free output name for '" + inputs_[index].string() + "'",
                           "no free output name was found");
        }
        placed = namer_.choose_again(inputs_[index]);
      }
      result.output_path = placed.path;
      add_output_note(result, placed);
    } catch (const std::exception& e) {
      const auto* file_error = dynamic_cast<const FileError*>(&e);
      result = failed_result("Could not save the repaired copy: " +
                             (file_error ? file_error->reason() : std::string(e.what())) + ".");
      outcome.offered_shift.reset();
      outcome.by_remembered = false;
    }
  } else {
    result.output_path.reset();
  }
  remove_file_quietly(staged);
  if (stop_seen) {
    if (!result.repaired) {
      result.notes = {STOPPED_NOTE};
      result.state = FileState::stopped;
    } else {
      result.notes.push_back(STOPPED_AFTER_FRAGMENTS_NOTE);
    }
  }
}

void BatchOutputs::require_folder_after(const RepairResult& result) const {
  if (!result.repaired) require_usable_folder();
}

}  // namespace jpeg_repair::detail
