#include "core/transfer/netsnmplibrary.h"

#include "core/logging/logging.h"

#include <QString>

// net-snmp's headers come last: their macros are not for Qt's headers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

// The certificate store exists only in a library built with its TLS
// transports (Debian's is; the Windows build's is not): the same test as
// net-snmp's own cert_util.c.
#if defined(NETSNMP_USE_OPENSSL) && defined(HAVE_LIBSSL) && NETSNMP_TRANSPORT_TLSBASE_DOMAIN
#define PELLMORE_SNMP_CERTIFICATE_STORE 1
// cert_util.h asks for OpenSSL first.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <net-snmp/library/cert_util.h>
#endif

namespace {

// What the library logs may quote a peer's bytes: kept short, one line.
constexpr int MaxLogChars = 200;
const char AppType[] = "pellmore";

int logToCategory(int, int, void *serverArg, void *)
{
    const auto *message = static_cast<const snmp_log_message *>(serverArg);
    if (!message || !message->msg)
        return SNMPERR_SUCCESS;
    QString text = QString::fromLocal8Bit(message->msg).trimmed().left(MaxLogChars);
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    qCDebug(lcSnmp).noquote() << "net-snmp:" << text;
    return SNMPERR_SUCCESS;
}

// Runs before the callback of net-snmp's TLS transport that scans the
// configuration folders for certificates and makes a cert_indexes folder in
// the persistent one; without its containers that callback does neither.
// The reader never speaks TLS.
#ifdef PELLMORE_SNMP_CERTIFICATE_STORE
int dropCertificateStore(int, int, void *, void *)
{
    netsnmp_certs_shutdown();
    return SNMPERR_SUCCESS;
}
#endif

void startOnce()
{
#ifdef Q_OS_WIN
    // The library's sockets need Winsock started, which it leaves to the
    // program; started once and left running for the life of the process.
    SOCK_STARTUP;
#endif
    // First of all: without a log handler net-snmp writes to stderr.
    snmp_disable_log();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logToCategory, nullptr);
    snmp_enable_calllog();
    // No snmp.conf, persistent state or hosts file, read or written; an
    // empty MIB path loads no MIB.
    for (const int setting : {NETSNMP_DS_LIB_DONT_READ_CONFIGS, NETSNMP_DS_LIB_DONT_PERSIST_STATE,
                              NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE,
                              NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS})
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, setting, 1);
    netsnmp_set_mib_directory("");
#ifdef PELLMORE_SNMP_CERTIFICATE_STORE
    netsnmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG,
                              dropCertificateStore, nullptr, NETSNMP_CALLBACK_HIGHEST_PRIORITY);
#endif
    init_snmp(AppType);
}

} // namespace

void NetSnmpLibrary::start()
{
    static std::once_flag started;
    std::call_once(started, [] {
        std::lock_guard<std::mutex> hold(lock());
        startOnce();
    });
}

std::mutex &NetSnmpLibrary::lock()
{
    static std::mutex library;
    return library;
}
