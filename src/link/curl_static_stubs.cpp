// Stand-ins for the libraries behind libcurl's RTMP, SSH (SCP/SFTP), LDAP and
// GSS-API (Kerberos) support, linked only into the static build
// (REPOMIRROR_STATIC_DEPS).
//
// Debian's libcurl.a is built with librtmp, libssh2, OpenLDAP and MIT
// Kerberos, which Debian ships as shared objects only; linking them would
// bring GnuTLS, Kerberos and SASL back and with them most of the dynamic
// loader's start-up work that the static link removes. The program limits
// every libcurl handle to http and https (CURLOPT_PROTOCOLS_STR), so the
// rtmp://, scp://, sftp:// and ldap:// code that calls these functions is
// never entered; curl_global_init calls only libssh2_init, which succeeds.
// GSS-API is the one family reachable over HTTP: a SOCKS5 proxy may pick
// GSS-API authentication, and then these stubs make libcurl fail the
// connection with an ordinary error.
//
// Every stub returns the library's failure value (a null pointer, -1, FALSE,
// GSS_S_FAILURE). The return types are the libraries' own; the stubs that can
// never run ignore their arguments and are declared without them, which the
// C calling convention allows since the caller owns the argument registers
// and stack. The GSS-API stubs keep their full parameter lists because
// libcurl reads what they write.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// These define functions of other libraries, whose headers are not installed.
#pragma GCC diagnostic ignored "-Wmissing-declarations"

struct RTMP;
struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;
struct _LIBSSH2_KNOWNHOSTS;
struct _LIBSSH2_AGENT;
struct _LIBSSH2_SFTP;
struct _LIBSSH2_SFTP_HANDLE;

using OM_uint32 = std::uint32_t;
struct gss_OID_desc_struct;
struct gss_name_struct;
struct gss_cred_id_struct;
struct gss_ctx_id_struct;
struct gss_channel_bindings_struct;
struct gss_buffer_desc_struct {
  std::size_t length;
  void* value;
};
using gss_OID = gss_OID_desc_struct*;
using gss_name_t = gss_name_struct*;
using gss_ctx_id_t = gss_ctx_id_struct*;
using gss_buffer_t = gss_buffer_desc_struct*;

namespace {

constexpr int kRtmpFalse = 0;                 // librtmp's FALSE
constexpr int kSshFailure = -1;               // any negative LIBSSH2_ERROR_* (never -37, EAGAIN)
constexpr unsigned long kSftpFailure = 4;     // LIBSSH2_FX_FAILURE
constexpr int kLdapFailure = -1;              // LDAP_SERVER_DOWN, LDAP_OPT_ERROR, "no result"
constexpr OM_uint32 kGssFailure = 13u << 16;  // GSS_S_FAILURE (RFC 2744)
constexpr OM_uint32 kGssComplete = 0;

char kLdapMessage[] = "LDAP support is not linked in";
char kGssMessage[] = "GSS-API support is not linked in";

OM_uint32 gssFail(OM_uint32* minor_status) {
  if (minor_status != nullptr) *minor_status = 0;
  return kGssFailure;
}

}  // namespace

extern "C" {

// librtmp (rtmp://, rtmpe://, rtmpt://, ...)
RTMP* RTMP_Alloc() { return nullptr; }
void RTMP_Init() {}
void RTMP_Free() {}
void RTMP_Close() {}
void RTMP_SetBufferMS() {}
int RTMP_SetupURL() { return kRtmpFalse; }
int RTMP_Connect1() { return kRtmpFalse; }
int RTMP_ConnectStream() { return kRtmpFalse; }
int RTMP_Read() { return -1; }
int RTMP_Write() { return -1; }

// libssh2 (scp://, sftp://). libssh2_init is called by curl_global_init.
int libssh2_init() { return 0; }
void libssh2_exit() {}
const char* libssh2_version() { return nullptr; }
_LIBSSH2_SESSION* libssh2_session_init_ex() { return nullptr; }
void** libssh2_session_abstract() { return nullptr; }
void* libssh2_session_callback_set() { return nullptr; }
int libssh2_session_handshake() { return kSshFailure; }
int libssh2_session_disconnect_ex() { return kSshFailure; }
int libssh2_session_free() { return kSshFailure; }
int libssh2_session_flag() { return kSshFailure; }
int libssh2_session_method_pref() { return kSshFailure; }
int libssh2_session_block_directions() { return 0; }
void libssh2_session_set_blocking() {}
const char* libssh2_session_hostkey() { return nullptr; }
const char* libssh2_hostkey_hash() { return nullptr; }
int libssh2_session_last_errno() { return kSshFailure; }
int libssh2_session_last_error() { return kSshFailure; }
char* libssh2_userauth_list() { return nullptr; }
int libssh2_userauth_authenticated() { return 0; }
int libssh2_userauth_password_ex() { return kSshFailure; }
int libssh2_userauth_publickey_fromfile_ex() { return kSshFailure; }
int libssh2_userauth_keyboard_interactive_ex() { return kSshFailure; }
_LIBSSH2_AGENT* libssh2_agent_init() { return nullptr; }
int libssh2_agent_connect() { return kSshFailure; }
int libssh2_agent_list_identities() { return kSshFailure; }
int libssh2_agent_get_identity() { return kSshFailure; }
int libssh2_agent_userauth() { return kSshFailure; }
int libssh2_agent_disconnect() { return kSshFailure; }
void libssh2_agent_free() {}
_LIBSSH2_KNOWNHOSTS* libssh2_knownhost_init() { return nullptr; }
int libssh2_knownhost_add() { return kSshFailure; }
int libssh2_knownhost_checkp() { return kSshFailure; }
int libssh2_knownhost_del() { return kSshFailure; }
int libssh2_knownhost_get() { return kSshFailure; }
int libssh2_knownhost_readfile() { return kSshFailure; }
int libssh2_knownhost_writefile() { return kSshFailure; }
void libssh2_knownhost_free() {}
_LIBSSH2_CHANNEL* libssh2_scp_recv2() { return nullptr; }
_LIBSSH2_CHANNEL* libssh2_scp_send64() { return nullptr; }
ssize_t libssh2_channel_read_ex() { return kSshFailure; }
ssize_t libssh2_channel_write_ex() { return kSshFailure; }
int libssh2_channel_send_eof() { return kSshFailure; }
int libssh2_channel_wait_eof() { return kSshFailure; }
int libssh2_channel_wait_closed() { return kSshFailure; }
int libssh2_channel_free() { return kSshFailure; }
_LIBSSH2_SFTP* libssh2_sftp_init() { return nullptr; }
int libssh2_sftp_shutdown() { return kSshFailure; }
unsigned long libssh2_sftp_last_error() { return kSftpFailure; }
_LIBSSH2_SFTP_HANDLE* libssh2_sftp_open_ex() { return nullptr; }
int libssh2_sftp_close_handle() { return kSshFailure; }
ssize_t libssh2_sftp_read() { return kSshFailure; }
ssize_t libssh2_sftp_write() { return kSshFailure; }
int libssh2_sftp_readdir_ex() { return kSshFailure; }
void libssh2_sftp_seek64() {}
int libssh2_sftp_stat_ex() { return kSshFailure; }
int libssh2_sftp_statvfs() { return kSshFailure; }
int libssh2_sftp_mkdir_ex() { return kSshFailure; }
int libssh2_sftp_rmdir_ex() { return kSshFailure; }
int libssh2_sftp_rename_ex() { return kSshFailure; }
int libssh2_sftp_unlink_ex() { return kSshFailure; }
int libssh2_sftp_symlink_ex() { return kSshFailure; }

// OpenLDAP's libldap and liblber (ldap://, ldaps://)
int ldap_pvt_url_scheme2proto() { return kLdapFailure; }
int ldap_url_parse() { return kLdapFailure; }
void ldap_free_urldesc() {}
int ldap_init_fd() { return kLdapFailure; }
int ldap_get_option() { return kLdapFailure; }
int ldap_set_option() { return kLdapFailure; }
int ldap_start_tls() { return kLdapFailure; }
int ldap_sasl_bind() { return kLdapFailure; }
int ldap_parse_sasl_bind_result() { return kLdapFailure; }
int ldap_search_ext() { return kLdapFailure; }
int ldap_result() { return kLdapFailure; }
int ldap_msgtype() { return kLdapFailure; }
int ldap_msgfree() { return kLdapFailure; }
int ldap_parse_result() { return kLdapFailure; }
int ldap_get_dn_ber() { return kLdapFailure; }
int ldap_get_attribute_ber() { return kLdapFailure; }
int ldap_abandon_ext() { return kLdapFailure; }
int ldap_unbind_ext() { return kLdapFailure; }
void ldap_memfree() {}
char* ldap_err2string() { return kLdapMessage; }
int ber_sockbuf_add_io() { return kLdapFailure; }
void ber_free() {}
void ber_memfree() {}
void ber_bvfree() {}

// MIT Kerberos GSS-API (Negotiate/SPNEGO and Kerberos authentication,
// SOCKS5 GSS-API)
gss_OID GSS_C_NT_HOSTBASED_SERVICE = nullptr;

OM_uint32 gss_import_name(OM_uint32* minor_status, gss_buffer_t, gss_OID, gss_name_t*) { return gssFail(minor_status); }
OM_uint32 gss_display_name(OM_uint32* minor_status, gss_name_t, gss_buffer_t, gss_OID*) {
  return gssFail(minor_status);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor_status, gss_cred_id_struct*, gss_ctx_id_t*, gss_name_t, gss_OID,
                               OM_uint32, OM_uint32, gss_channel_bindings_struct*, gss_buffer_t, gss_OID*, gss_buffer_t,
                               OM_uint32*, OM_uint32*) {
  return gssFail(minor_status);
}
OM_uint32 gss_inquire_context(OM_uint32* minor_status, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*, gss_OID*,
                              OM_uint32*, int*, int*) {
  return gssFail(minor_status);
}
OM_uint32 gss_wrap(OM_uint32* minor_status, gss_ctx_id_t, int, OM_uint32, gss_buffer_t, int*, gss_buffer_t) {
  return gssFail(minor_status);
}
OM_uint32 gss_unwrap(OM_uint32* minor_status, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, OM_uint32*) {
  return gssFail(minor_status);
}
OM_uint32 gss_delete_sec_context(OM_uint32* minor_status, gss_ctx_id_t*, gss_buffer_t) { return gssFail(minor_status); }
OM_uint32 gss_release_name(OM_uint32* minor_status, gss_name_t*) { return gssFail(minor_status); }
// libcurl may hand over buffers that were never filled: nothing is freed.
OM_uint32 gss_release_buffer(OM_uint32* minor_status, gss_buffer_t buffer) {
  if (buffer != nullptr) *buffer = {0, nullptr};
  return gssFail(minor_status);
}
// Succeeds with one message: libcurl describes a failed call by asking for
// the status text until this returns GSS_S_COMPLETE, so a failure here would
// keep it asking forever.
OM_uint32 gss_display_status(OM_uint32* minor_status, OM_uint32, int, gss_OID, OM_uint32* message_context,
                             gss_buffer_t status_string) {
  if (minor_status != nullptr) *minor_status = 0;
  if (message_context != nullptr) *message_context = 0;
  if (status_string != nullptr) *status_string = {sizeof kGssMessage - 1, kGssMessage};
  return kGssComplete;
}

}  // extern "C"
