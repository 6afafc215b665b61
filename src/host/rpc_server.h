// The RPC mode of the runtime client: the host's net/rpc protocol (gob, see
// gob.h) on a loopback TCP port, with the two operations "Function.Invoke"
// and "Function.Ping".
#pragma once

#include <string_view>

#include "base/error.h"
#include "host/invocation.h"

namespace host {

// Listens on 127.0.0.1:port (port taken unchanged: a number or a service
// name) and serves the host until the listener fails. Every connection is
// read on a thread of its own and every call runs on a thread of its own, so
// calls sent together run together and their replies go out as they finish;
// nothing locks the handler.
//
// "Function.Invoke" runs runInvocation(record, handler) and answers its
// response record; every outcome travels in the record. "Function.Ping"
// answers an empty record and never touches the handler. Any other method,
// or an argument that cannot be read, gets an RPC-level error in the reply
// header (net/rpc's wording) and the connection goes on. A stream that breaks
// the framing ends its connection only.
//
// Returns only on failure, with an error whose text is the line to log: the
// listener's error ("listen tcp 127.0.0.1:PORT: bind: address already in
// use"), "failed to register handler function" for an empty handler, or
// "accept should not have returned".
Status serveRpc(std::string_view port, const Handler& handler);

}  // namespace host
