// A host for the RPC channel, written with Go's own net/rpc and encoding/gob
// only, so the function's bytes are checked by the reference codec.
//
// It reads a JSON list of steps from standard input, makes the calls they
// describe against -addr, and prints one JSON document with the replies in
// the order they arrived. A step:
//
//	{"label": "a", "conn": 0, "method": "Function.Invoke", "record": {...},
//	 "payload_size": 0, "async": false}
//
// "conn" picks the connection (opened on first use), "record" is the
// invocation record (Payload and ClientContext in base64), "payload_size" > 0
// replaces the payload by that many bytes, and "async" sends the call
// without waiting for its reply before the next step. Every wait has a
// deadline (-timeout); a call that outlives it fails the run.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"net/rpc"
	"os"
	"sync"
	"time"
)

type PingRecord struct{}

type DeadlineRecord struct {
	Seconds int64
	Nanos   int64
}

type InvocationRecord struct {
	Payload               []byte
	RequestId             string
	XAmznTraceId          string
	Deadline              DeadlineRecord
	InvokedFunctionArn    string
	CognitoIdentityId     string
	CognitoIdentityPoolId string
	ClientContext         []byte
}

type StackFrame struct {
	Path  string
	Line  int32
	Label string
}

type ErrorRecord struct {
	Message    string
	Type       string
	StackTrace []*StackFrame
	ShouldExit bool
}

type ResponseRecord struct {
	Payload []byte
	Error   *ErrorRecord
}

type step struct {
	Label       string           `json:"label"`
	Conn        int              `json:"conn"`
	Method      string           `json:"method"`
	Record      InvocationRecord `json:"record"`
	PayloadSize int              `json:"payload_size"`
	Async       bool             `json:"async"`
}

type result struct {
	Label      string       `json:"label"`
	Conn       int          `json:"conn"`
	RPCError   string       `json:"rpc_error"`
	Payload    string       `json:"payload"`
	PayloadLen int          `json:"payload_len"`
	Error      *ErrorRecord `json:"error"`
	DoneMs     int64        `json:"done_ms"`
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "rpc_host: "+format+"\n", args...)
	os.Exit(2)
}

func main() {
	addr := flag.String("addr", "", "host:port of the function")
	timeout := flag.Duration("timeout", 30*time.Second, "deadline for the whole run")
	flag.Parse()
	var steps []step
	if err := json.NewDecoder(os.Stdin).Decode(&steps); err != nil {
		fail("reading steps: %v", err)
	}
	deadline := time.After(*timeout)
	start := time.Now()

	clients := map[int]*rpc.Client{}
	var mu sync.Mutex
	var results []result
	var pending sync.WaitGroup

	wait := func(s step, call *rpc.Call) {
		select {
		case <-call.Done:
		case <-deadline:
			fail("call %q (%s) got no reply within %v", s.Label, s.Method, *timeout)
		}
		r := result{Label: s.Label, Conn: s.Conn, DoneMs: time.Since(start).Milliseconds()}
		if call.Error != nil {
			r.RPCError = call.Error.Error()
		}
		if reply, ok := call.Reply.(*ResponseRecord); ok {
			r.Payload = string(reply.Payload)
			r.PayloadLen = len(reply.Payload)
			r.Error = reply.Error
		}
		mu.Lock()
		results = append(results, r)
		mu.Unlock()
	}

	for _, s := range steps {
		client, ok := clients[s.Conn]
		if !ok {
			var err error
			if client, err = rpc.Dial("tcp", *addr); err != nil {
				fail("dial %s: %v", *addr, err)
			}
			clients[s.Conn] = client
		}
		var args, reply any
		if s.Method == "Function.Ping" {
			args, reply = &PingRecord{}, &PingRecord{}
		} else {
			record := s.Record
			if s.PayloadSize > 0 {
				record.Payload = make([]byte, s.PayloadSize)
				for i := range record.Payload {
					record.Payload[i] = byte('a' + i%26)
				}
			}
			args = &record
			reply = &ResponseRecord{}
		}
		call := client.Go(s.Method, args, reply, make(chan *rpc.Call, 1))
		if s.Async {
			pending.Add(1)
			go func(s step) { defer pending.Done(); wait(s, call) }(s)
		} else {
			wait(s, call)
		}
	}
	pending.Wait()
	for _, client := range clients {
		client.Close()
	}
	out, err := json.Marshal(map[string]any{"results": results, "elapsed_ms": time.Since(start).Milliseconds()})
	if err != nil {
		fail("encoding results: %v", err)
	}
	os.Stdout.Write(append(out, '\n'))
}
