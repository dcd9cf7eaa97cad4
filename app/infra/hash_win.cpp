#include "infra/hash_win.h"

#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

#include "host/webview.h"
#include "infra/hash_rules.h"
#include "infra/infra_state.h"

namespace velok::infra {

namespace {

class HashInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    HashInterceptor(std::shared_ptr<InfraShared> infra, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , m_infra(std::move(infra))
    { }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const std::string url = info.requestUrl().toString(QUrl::FullyEncoded).toStdString();
        // The lock is held until the header is set, so a request never mixes the host of one
        // configuration with the hash of another.
        m_infra->read([&](const InfraState &state) {
            if (auto hash = mirelo_hash_for(state, url))
                info.setHttpHeader("Mirelo-Hash", QByteArray::fromStdString(*hash));
            return 0;
        });
    }

private:
    std::shared_ptr<InfraShared> m_infra;
};

} // namespace

void install_hash_header(host::WebView *view, std::shared_ptr<InfraShared> infra)
{
    if (!view || !infra)
        return;
    QWebEnginePage *page = view->page();
    page->setUrlRequestInterceptor(new HashInterceptor(std::move(infra), page));
    // The engine's own icon download would follow a redirect with the page's headers, hash
    // included; the tabs fetch their icons themselves.
    page->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
}

} // namespace velok::infra
