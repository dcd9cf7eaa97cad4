#include "host/runtime.h"

#include <QTimer>

namespace velok::host {

Runtime &Runtime::instance()
{
    static Runtime runtime;
    return runtime;
}

void Runtime::start()
{
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("velok-runtime"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
}

void Runtime::stop()
{
    if (!m_thread)
        return;
    QMetaObject::invokeMethod(
        m_context, [ctx = m_context] { delete ctx; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_context = nullptr;
}

bool Runtime::is_runtime_thread() const
{
    return m_thread && QThread::currentThread() == m_thread;
}

void Runtime::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection);
}

void Runtime::spawn(std::function<QCoro::Task<void>()> fn)
{
    post([this, fn = std::move(fn)]() mutable {
        // A lambda coroutine reads its captures from the closure, so the closure must outlive
        // the task: the holder is released when the task ends.
        auto holder = std::make_shared<std::function<QCoro::Task<void>()>>(std::move(fn));
        QCoro::connect((*holder)(), m_context, [holder] {});
    });
}

void post_to_main(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

} // namespace velok::host
