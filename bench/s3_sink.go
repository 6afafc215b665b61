// s3_sink: a small S3 endpoint for the transfer benchmarks, on Go's standard
// library only. It keeps nothing: request bodies are read and dropped, GET
// answers are made up. moto keeps every object in memory and tops out near
// 100 MB/s, which would measure moto and not the clients.
//
// It is its own CONNECT proxy: a tunnel request for any host is answered at
// once and the tunnel is served over TLS by this process, so a client that is
// given HTTPS_PROXY reaches it under the real AWS (or GitHub) names, without
// an extra hop. HTTP/1.1 only, as S3 speaks it.
//
//	s3_sink -cert FILE -key FILE [-object-size N] [-check-md5] [-list FILE] [-delay D]
//
// Prints "PORT n" once it listens on 127.0.0.1 (port 0). Operations:
//
//	PUT key                          PutObject: 200, ETag
//	PUT key?partNumber=N&uploadId=U  UploadPart: 200, ETag
//	POST key?uploads                 CreateMultipartUpload: an UploadId
//	POST key?uploadId=U              CompleteMultipartUpload: a result document
//	DELETE key?uploadId=U            AbortMultipartUpload: 204
//	GET key                          a body of N bytes when the key's last segment
//	                                 reads "N" or "N.ext", else -object-size bytes
//
//	GET config.json (with -list)     the bytes of FILE
//	POST / with X-Amz-Target: AmazonSQS.SendMessageBatch
//	                                 every entry taken: its Id, a MessageId and
//	                                 the MD5 of its body (JSON protocol)
//	GET api.github.com/repos/O/N/zipball
//	                                 the archive-link lookup: 302 to
//	                                 codeload.github.com/O/N/zip/SIZE, SIZE being
//	                                 the digits after N's last "-" (0 if none)
//
// With -delay every connection, the CONNECT and TLS handshakes included, has
// each chunk it receives and each chunk it sends held D before it goes on:
// a round trip of 2 D on loopback, which has no netem here.
//
// "Expect: 100-continue" is answered as soon as the handler starts reading.
// With -check-md5 a body whose Content-MD5 does not match is refused with
// BadDigest. A plain "GET /__sink/stats" to the proxy port answers the
// counters and the CPU time used so far, as JSON.
package main

import (
	"bufio"
	"crypto/md5"
	"crypto/rand"
	"crypto/tls"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"hash"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"path"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

// Bodies are read in pieces of this size: large enough that the per-read cost
// vanishes next to TLS decryption.
const readPiece = 256 << 10

// GET bodies repeat one random block of this size.
const patternSize = 1 << 20

type counters struct {
	BytesIn       atomic.Int64
	BytesOut      atomic.Int64
	Puts          atomic.Int64
	Parts         atomic.Int64
	Creates       atomic.Int64
	Completes     atomic.Int64
	Aborts        atomic.Int64
	Gets          atomic.Int64
	Md5Checked    atomic.Int64
	Md5Mismatches atomic.Int64
	Tunnels       atomic.Int64
	Batches       atomic.Int64
	Messages      atomic.Int64
}

func (c *counters) snapshot() map[string]any {
	var usage syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	seconds := func(t syscall.Timeval) float64 { return float64(t.Sec) + float64(t.Usec)/1e6 }
	return map[string]any{
		"bytes_in": c.BytesIn.Load(), "bytes_out": c.BytesOut.Load(), "puts": c.Puts.Load(),
		"parts": c.Parts.Load(), "creates": c.Creates.Load(), "completes": c.Completes.Load(),
		"aborts": c.Aborts.Load(), "gets": c.Gets.Load(), "md5_checked": c.Md5Checked.Load(),
		"md5_mismatches": c.Md5Mismatches.Load(), "tunnels": c.Tunnels.Load(),
		"batches": c.Batches.Load(), "messages": c.Messages.Load(),
		"cpu_seconds": seconds(usage.Utime) + seconds(usage.Stime),
	}
}

type sink struct {
	stats      counters
	objectSize int64
	checkMD5   bool
	list       []byte // config.json, when given
	pattern    []byte
	buffers    sync.Pool
}

// bucketAndKey reads the bucket from a virtual-host name ("b.s3.amazonaws.com",
// "b.s3.r.amazonaws.com"), else from the first path segment.
func bucketAndKey(r *http.Request) (string, string) {
	host := r.Host
	if h, _, err := net.SplitHostPort(host); err == nil {
		host = h
	}
	p := strings.TrimPrefix(r.URL.Path, "/")
	if i := strings.Index(host, ".s3."); i > 0 {
		return host[:i], p
	}
	bucket, key, _ := strings.Cut(p, "/")
	return bucket, key
}

func (s *sink) drain(r *http.Request) (int64, []byte) {
	buffer := s.buffers.Get().(*[]byte)
	defer s.buffers.Put(buffer)
	var digest hash.Hash
	if s.checkMD5 {
		digest = md5.New()
	}
	var total int64
	for {
		n, err := r.Body.Read(*buffer)
		if n > 0 {
			total += int64(n)
			if digest != nil {
				digest.Write((*buffer)[:n])
			}
		}
		if err != nil {
			break
		}
	}
	s.stats.BytesIn.Add(total)
	if digest == nil {
		return total, nil
	}
	return total, digest.Sum(nil)
}

func writeXML(w http.ResponseWriter, status int, body string) {
	w.Header().Set("Content-Type", "application/xml")
	w.Header().Set("Content-Length", strconv.Itoa(len(body)))
	w.WriteHeader(status)
	io.WriteString(w, body)
}

func randomHex(n int) string {
	b := make([]byte, n)
	_, _ = rand.Read(b)
	return hex.EncodeToString(b)
}

func (s *sink) put(w http.ResponseWriter, r *http.Request, part bool) {
	size, sum := s.drain(r)
	etag := fmt.Sprintf("\"%032x\"", size)
	if sum != nil {
		etag = "\"" + hex.EncodeToString(sum) + "\""
		if want := r.Header.Get("Content-MD5"); want != "" {
			s.stats.Md5Checked.Add(1)
			if want != base64.StdEncoding.EncodeToString(sum) {
				s.stats.Md5Mismatches.Add(1)
				writeXML(w, http.StatusBadRequest, "<Error><Code>BadDigest</Code><Message>The Content-MD5 you specified did not match what we received.</Message></Error>")
				return
			}
		}
	}
	if part {
		s.stats.Parts.Add(1)
	} else {
		s.stats.Puts.Add(1)
	}
	w.Header().Set("ETag", etag)
	w.Header().Set("Content-Length", "0")
	w.WriteHeader(http.StatusOK)
}

func (s *sink) get(w http.ResponseWriter, r *http.Request, key string) {
	size := s.objectSize
	last := path.Base(key)
	if dot := strings.IndexByte(last, '.'); dot >= 0 {
		last = last[:dot]
	}
	if n, err := strconv.ParseInt(last, 10, 64); err == nil && n >= 0 {
		size = n
	}
	s.stats.Gets.Add(1)
	w.Header().Set("Content-Type", "application/octet-stream")
	w.Header().Set("Content-Length", strconv.FormatInt(size, 10))
	w.Header().Set("ETag", fmt.Sprintf("\"%032x\"", size))
	w.WriteHeader(http.StatusOK)
	if r.Method == http.MethodHead {
		return
	}
	for left := size; left > 0; {
		n := int64(len(s.pattern))
		if left < n {
			n = left
		}
		wrote, err := w.Write(s.pattern[:n])
		s.stats.BytesOut.Add(int64(wrote))
		if err != nil {
			return
		}
		left -= n
	}
}

// sendMessageBatch takes every entry of a SendMessageBatch call.
func (s *sink) sendMessageBatch(w http.ResponseWriter, r *http.Request) {
	var input struct {
		Entries []struct {
			Id          string
			MessageBody string
		}
	}
	if err := json.NewDecoder(r.Body).Decode(&input); err != nil {
		w.Header().Set("Content-Type", "application/x-amz-json-1.0")
		w.WriteHeader(http.StatusBadRequest)
		fmt.Fprintf(w, `{"__type":"com.amazonaws.sqs#InvalidParameterValue","message":%q}`, err.Error())
		return
	}
	type entry struct {
		Id, MessageId, MD5OfMessageBody string
	}
	answer := struct {
		Successful []entry
		Failed     []struct{}
	}{Failed: []struct{}{}}
	for _, e := range input.Entries {
		digest := md5.Sum([]byte(e.MessageBody))
		answer.Successful = append(answer.Successful, entry{e.Id, randomHex(16), hex.EncodeToString(digest[:])})
	}
	s.stats.Batches.Add(1)
	s.stats.Messages.Add(int64(len(input.Entries)))
	w.Header().Set("Content-Type", "application/x-amz-json-1.0")
	w.Header().Set("X-Amzn-RequestId", randomHex(16))
	json.NewEncoder(w).Encode(answer)
}

// lookup answers the archive-link lookup of the GitHub API with a redirect
// to an archive whose size the repository name carries.
func (s *sink) lookup(w http.ResponseWriter, r *http.Request) {
	pieces := strings.Split(strings.TrimPrefix(r.URL.Path, "/"), "/")
	if len(pieces) != 4 || pieces[0] != "repos" || pieces[3] != "zipball" {
		http.NotFound(w, r)
		return
	}
	size := "0"
	if dash := strings.LastIndexByte(pieces[2], '-'); dash >= 0 {
		size = pieces[2][dash+1:]
	}
	s.stats.Gets.Add(1)
	w.Header().Set("Location", fmt.Sprintf("https://codeload.github.com/%s/%s/zip/%s", pieces[1], pieces[2], size))
	w.Header().Set("Content-Length", "0")
	w.WriteHeader(http.StatusFound)
}

func (s *sink) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	bucket, key := bucketAndKey(r)
	query := r.URL.Query()
	host, _, _ := strings.Cut(r.Host, ":")
	switch {
	case host == "api.github.com":
		s.lookup(w, r)
	case r.Method == http.MethodPost && r.Header.Get("X-Amz-Target") == "AmazonSQS.SendMessageBatch":
		s.sendMessageBatch(w, r)
	case r.Method == http.MethodGet && s.list != nil && key == "config.json":
		w.Header().Set("Content-Length", strconv.Itoa(len(s.list)))
		w.WriteHeader(http.StatusOK)
		w.Write(s.list)
	case r.Method == http.MethodPut:
		s.put(w, r, query.Has("uploadId"))
	case r.Method == http.MethodPost && query.Has("uploads"):
		s.drain(r)
		s.stats.Creates.Add(1)
		writeXML(w, http.StatusOK, fmt.Sprintf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"+
			"<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId></InitiateMultipartUploadResult>",
			bucket, key, randomHex(16)))
	case r.Method == http.MethodPost && query.Has("uploadId"):
		s.drain(r)
		s.stats.Completes.Add(1)
		writeXML(w, http.StatusOK, fmt.Sprintf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"+
			"<CompleteMultipartUploadResult><Location>https://%s/%s</Location><Bucket>%s</Bucket><Key>%s</Key>"+
			"<ETag>\"%s-1\"</ETag></CompleteMultipartUploadResult>", r.Host, key, bucket, key, randomHex(16)))
	case r.Method == http.MethodDelete && query.Has("uploadId"):
		s.stats.Aborts.Add(1)
		w.WriteHeader(http.StatusNoContent)
	case r.Method == http.MethodGet || r.Method == http.MethodHead:
		s.get(w, r, key)
	default:
		writeXML(w, http.StatusNotImplemented, "<Error><Code>NotImplemented</Code><Message>not in the sink</Message></Error>")
	}
}

// tunnels hands the connections of answered CONNECT requests to the TLS server.
type tunnels struct {
	conns  chan net.Conn
	closed chan struct{}
	addr   net.Addr
}

func (t *tunnels) Accept() (net.Conn, error) {
	select {
	case c := <-t.conns:
		return c, nil
	case <-t.closed:
		return nil, net.ErrClosed
	}
}
func (t *tunnels) Close() error   { return nil }
func (t *tunnels) Addr() net.Addr { return t.addr }

// bufferedConn reads what the proxy's reader took in past the CONNECT head first.
type bufferedConn struct {
	net.Conn
	reader *bufio.Reader
}

func (c *bufferedConn) Read(p []byte) (int, error) { return c.reader.Read(p) }

// A chunk of a delayed connection and the instant it may go on.
type chunk struct {
	at   time.Time
	data []byte
	err  error
}

// delayedChunks bounds what a delayed connection holds in each direction:
// 256 chunks of at most 64 KiB, far more than 10 ms of loopback traffic.
const delayedChunks = 256

// delayedConn holds every chunk read from and written to its connection for
// delay before handing it on, in order.
type delayedConn struct {
	net.Conn
	delay     time.Duration
	in        chan chunk
	out       chan chunk
	pending   []byte
	readErr   error
	writeErr  atomic.Pointer[error]
	written   chan struct{}
	closed    chan struct{}
	closeOnce sync.Once

	// Read deadlines are kept here, never set on the connection: its reader
	// runs ahead of Read, and net/http sets one to wake a pending read.
	mutex        sync.Mutex
	readDeadline time.Time
	deadlineSet  chan struct{} // closed and replaced when the deadline changes
}

func newDelayedConn(conn net.Conn, delay time.Duration) *delayedConn {
	c := &delayedConn{Conn: conn, delay: delay, in: make(chan chunk, delayedChunks),
		out: make(chan chunk, delayedChunks), written: make(chan struct{}), closed: make(chan struct{}),
		deadlineSet: make(chan struct{})}
	go func() {
		for {
			buffer := make([]byte, 64<<10)
			n, err := conn.Read(buffer)
			select {
			case c.in <- chunk{time.Now().Add(delay), buffer[:n], err}:
			case <-c.closed:
				return
			}
			if err != nil {
				close(c.in)
				return
			}
		}
	}()
	go func() {
		defer close(c.written)
		for piece := range c.out {
			time.Sleep(time.Until(piece.at))
			if _, err := conn.Write(piece.data); err != nil {
				c.writeErr.Store(&err)
				for range c.out {
				}
				return
			}
		}
	}()
	return c
}

func (c *delayedConn) SetReadDeadline(t time.Time) error {
	c.mutex.Lock()
	defer c.mutex.Unlock()
	c.readDeadline = t
	close(c.deadlineSet)
	c.deadlineSet = make(chan struct{})
	return nil
}

func (c *delayedConn) SetDeadline(t time.Time) error {
	_ = c.SetReadDeadline(t)
	return c.Conn.SetWriteDeadline(t)
}

func (c *delayedConn) Read(p []byte) (int, error) {
	for len(c.pending) == 0 {
		if c.readErr != nil {
			return 0, c.readErr
		}
		c.mutex.Lock()
		deadline, changed := c.readDeadline, c.deadlineSet
		c.mutex.Unlock()
		var expired <-chan time.Time
		if !deadline.IsZero() {
			left := time.Until(deadline)
			if left <= 0 {
				return 0, os.ErrDeadlineExceeded
			}
			timer := time.NewTimer(left)
			defer timer.Stop()
			expired = timer.C
		}
		select {
		case piece, ok := <-c.in:
			if !ok {
				return 0, io.EOF
			}
			time.Sleep(time.Until(piece.at))
			c.pending, c.readErr = piece.data, piece.err
		case <-expired:
			return 0, os.ErrDeadlineExceeded
		case <-changed:
		}
	}
	n := copy(p, c.pending)
	c.pending = c.pending[n:]
	return n, nil
}

func (c *delayedConn) Write(p []byte) (int, error) {
	if err := c.writeErr.Load(); err != nil {
		return 0, *err
	}
	c.out <- chunk{time.Now().Add(c.delay), append([]byte(nil), p...), nil}
	return len(p), nil
}

// Close sends what is still held, then closes the connection.
func (c *delayedConn) Close() error {
	c.closeOnce.Do(func() {
		close(c.out)
		close(c.closed)
	})
	<-c.written
	return c.Conn.Close()
}

// delayedListener hands out delayedConns.
type delayedListener struct {
	net.Listener
	delay time.Duration
}

func (l *delayedListener) Accept() (net.Conn, error) {
	conn, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	return newDelayedConn(conn, l.delay), nil
}

type front struct {
	sink    *sink
	tunnels *tunnels
}

func (f *front) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodConnect {
		if r.URL.Path == "/__sink/stats" {
			w.Header().Set("Content-Type", "application/json")
			json.NewEncoder(w).Encode(f.sink.stats.snapshot())
			return
		}
		http.Error(w, "CONNECT only", http.StatusMethodNotAllowed)
		return
	}
	conn, buffered, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return
	}
	if _, err := conn.Write([]byte("HTTP/1.1 200 Connection established\r\n\r\n")); err != nil {
		conn.Close()
		return
	}
	f.sink.stats.Tunnels.Add(1)
	var tunnel net.Conn = conn
	if buffered.Reader.Buffered() > 0 {
		tunnel = &bufferedConn{Conn: conn, reader: buffered.Reader}
	}
	f.tunnels.conns <- tunnel
}

func main() {
	certFile := flag.String("cert", "", "PEM certificate of the served names")
	keyFile := flag.String("key", "", "PEM private key")
	objectSize := flag.Int64("object-size", 64<<20, "body size of GET answers for keys that name none")
	checkMD5 := flag.Bool("check-md5", false, "refuse bodies whose Content-MD5 does not match")
	listFile := flag.String("list", "", "file answered to GET config.json")
	delay := flag.Duration("delay", 0, "hold every chunk this long in each direction")
	flag.Parse()
	certificate, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatalf("s3_sink: %v", err)
	}
	s := &sink{objectSize: *objectSize, checkMD5: *checkMD5, pattern: make([]byte, patternSize)}
	_, _ = rand.Read(s.pattern)
	s.buffers.New = func() any { b := make([]byte, readPiece); return &b }
	if *listFile != "" {
		if s.list, err = os.ReadFile(*listFile); err != nil {
			log.Fatalf("s3_sink: %v", err)
		}
	}

	var listener net.Listener
	if listener, err = net.Listen("tcp", "127.0.0.1:0"); err != nil {
		log.Fatalf("s3_sink: %v", err)
	}
	if *delay > 0 {
		listener = &delayedListener{Listener: listener, delay: *delay}
	}
	t := &tunnels{conns: make(chan net.Conn), closed: make(chan struct{}), addr: listener.Addr()}
	inner := &http.Server{
		Handler:      s,
		TLSConfig:    &tls.Config{Certificates: []tls.Certificate{certificate}, NextProtos: []string{"http/1.1"}},
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){}, // no HTTP/2
		ErrorLog:     log.New(io.Discard, "", 0),
		IdleTimeout:  2 * time.Minute,
	}
	go inner.ServeTLS(t, "", "")
	outer := &http.Server{Handler: &front{sink: s, tunnels: t}, ErrorLog: log.New(io.Discard, "", 0)}
	fmt.Printf("PORT %d\n", listener.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	log.Fatal(outer.Serve(listener))
}
