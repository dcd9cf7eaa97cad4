#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "history/history_records.h"

namespace velok::history {

class HistoryStore;

inline constexpr char k_download_not_found[] = "Загрузка не найдена";
inline constexpr char k_download_file_gone[] = "Файл удалён или перемещён";

// The file name a download is saved under, before the free-name search: the proposed name, else
// the URL's last path segment as the URL writes it, else "download"; cleaned so that it names
// one plain entry of the downloads folder.
std::string download_name(std::string_view url, const std::optional<std::string> &proposed);
// Replaces the characters a file name must not hold and drops what would make it hidden, a
// folder reference or too long; an empty result becomes "download".
std::string clean_download_name(std::string_view name);
// `dir`/name when nothing is there, else "stem (n).ext" for the first free n up to 999; each
// candidate is claimed by creating it, so two downloads never get one path. Nothing when all
// are taken.
std::optional<QString> claim_download_path(const QString &dir, const std::string &name);

// The downloads folder, created when missing: the user's download folder, else the temporary
// folder.
QString downloads_dir();

struct TrackedDownload
{
    std::uint64_t id = 0;
    QString path;
    json start_event; // the "download" payload of the start
};

// Chooses the destination of a new download, records it and gives its start event; nothing
// when no free name is left.
std::optional<TrackedDownload> track_download(HistoryStore &store, const QString &dir,
    const std::string &url, const std::optional<std::string> &proposed, const std::string &page);
std::uint64_t begin_download(
    HistoryStore &store, const std::string &url, const QString &path, const std::string &page);
// Ends the download recorded under `id`, a failed one with its reason (a source text); nothing
// when that record is gone or has ended.
std::optional<Download> finish_download(HistoryStore &store, std::uint64_t id,
    const std::optional<QString> &final_path, bool success, std::string_view reason = {});
// Why the engine gave up a download, by the engine's reason code, as a source text of the
// interface; a code it does not name gives a text that says so.
std::string_view download_failure_reason(int code);
// The "download" payload of a download's end; one that failed without a record says why.
json download_end_event(
    const std::optional<Download> &record, bool success, std::string_view reason = {});

// The UI form of a download ("missing" for a finished one whose file is gone).
json downloads_json(const Download &download);
// UI forms of the matching downloads, newest first.
json query_downloads(HistoryStore &store, std::string_view query);
std::optional<Download> find_download(HistoryStore &store, std::uint64_t id);
core::Result<QString> download_file_path(HistoryStore &store, std::uint64_t id);
void remove_download(HistoryStore &store, std::uint64_t id);
// Forgets every download that is not in progress.
void forget_finished_downloads(HistoryStore &store);

} // namespace velok::history
