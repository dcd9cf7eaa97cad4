#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace velok::history {

class HistoryStore;

// Saves every download of the profile's web views that `permit` lets through (all, without
// one) into the downloads folder under a free name, records it in the store and tells "ui"
// when it starts and ends. `dir` gives the folder at each download.
void install_download_handler(QWebEngineProfile *profile, std::shared_ptr<HistoryStore> store,
    std::function<QString()> dir,
    std::function<bool(QWebEngineDownloadRequest *request)> permit = {});

} // namespace velok::history
