// quicrelay: a test peer that speaks the relay's QUIC L2 protocol with quic-go, an
// implementation of QUIC and TLS that shares nothing with the program's own. It authenticates
// the control stream, takes the subscription, sends a snapshot of its book and then -count
// depth changes, each envelope in a DATAGRAM (quic-go puts one in a packet) or, when it does not
// fit, on a unidirectional stream of its own, and writes its final book for the test to compare.
//
// stdout: "port=N" once listening; "done envelopes=E datagrams=D streams=S connections=C" once
// the last change has gone out and the book file is written. Runs until SIGTERM or SIGINT.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"os/signal"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const alpn = "vantrel-l2"

type options struct {
	port        int
	certFile    string
	keyFile     string
	caOut       string
	apiKey      string
	keySet      bool
	rate        float64
	count       int
	bookOut     string
	levels      int
	seed        int64
	firstSeq    uint64
	snapshotOn  string
	style       style
	datagramMax int
	// The snapshot goes this long after the changes began, overtaken by them: what a stream
	// whose first packet was lost, or a relay slow to build its snapshot, looks like.
	snapshotDelay time.Duration
	verbose       bool
}

type peer struct {
	o       options
	mu      sync.Mutex
	book    *book
	sent    int    // changes made, over every connection
	current uint64 // the connection whose feed makes the changes; older ones stop
	conns   uint64
	done    bool

	datagrams atomic.Uint64
	streams   atomic.Uint64
	envelopes atomic.Uint64
}

func (p *peer) logf(format string, args ...any) {
	if p.o.verbose {
		log.Printf(format, args...)
	}
}

func main() {
	var o options
	var styleName string
	flag.IntVar(&o.port, "port", 0, "UDP port on 127.0.0.1 (0: any free one)")
	flag.StringVar(&o.certFile, "cert", "", "server certificate chain, PEM (with -key)")
	flag.StringVar(&o.keyFile, "key", "", "server private key, PEM")
	flag.StringVar(&o.caOut, "ca-out", "", "without -cert: make a CA and a server certificate, write the CA here")
	flag.StringVar(&o.apiKey, "api-key", "", "the only key accepted (any key when not given)")
	flag.Float64Var(&o.rate, "rate", 1000, "depth changes a second (0: as fast as the connection takes them)")
	flag.IntVar(&o.count, "count", 1000, "depth changes to send after the snapshot")
	flag.StringVar(&o.bookOut, "book-out", "", "where the final book is written")
	flag.IntVar(&o.levels, "levels", 6, "positions a side")
	flag.Int64Var(&o.seed, "seed", 1, "seed of the book's changes")
	flag.Uint64Var(&o.firstSeq, "first-seq", 1, "seq of a connection's first envelope")
	flag.StringVar(&o.snapshotOn, "snapshot-on", "auto", "auto (a datagram when it fits), datagram or stream")
	flag.StringVar(&styleName, "style", "compact", "MessagePack forms: compact or wide")
	flag.IntVar(&o.datagramMax, "datagram-max", 1100, "largest envelope sent as a datagram")
	flag.DurationVar(&o.snapshotDelay, "snapshot-delay", 0, "send the snapshot this long after the first change")
	flag.BoolVar(&o.verbose, "verbose", false, "log to stderr")
	flag.Parse()
	flag.Visit(func(f *flag.Flag) {
		if f.Name == "api-key" {
			o.keySet = true
		}
	})
	switch styleName {
	case "compact":
		o.style = compact
	case "wide":
		o.style = wide
	default:
		log.Fatalf("unknown -style %q", styleName)
	}
	if o.snapshotOn != "auto" && o.snapshotOn != "datagram" && o.snapshotOn != "stream" {
		log.Fatalf("unknown -snapshot-on %q", o.snapshotOn)
	}
	if o.levels < 1 {
		log.Fatal("-levels must be at least 1")
	}

	cert, err := certificate(o)
	if err != nil {
		log.Fatalf("certificate: %v", err)
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{alpn},
		MinVersion:   tls.VersionTLS13,
	}
	quicConf := &quic.Config{
		EnableDatagrams: true,
		MaxIdleTimeout:  60 * time.Second,
	}
	listener, err := quic.ListenAddr(fmt.Sprintf("127.0.0.1:%d", o.port), tlsConf, quicConf)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	fmt.Printf("port=%d\n", listener.Addr().(*net.UDPAddr).Port)
	os.Stdout.Sync()

	p := &peer{o: o, book: newBook(o.levels, o.seed)}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-stop
		listener.Close()
		os.Exit(0)
	}()
	for {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			p.logf("accept: %v", err)
			return
		}
		go p.serve(conn)
	}
}

func certificate(o options) (tls.Certificate, error) {
	if o.certFile != "" {
		return tls.LoadX509KeyPair(o.certFile, o.keyFile)
	}
	if o.caOut == "" {
		return tls.Certificate{}, errors.New("give -cert and -key, or -ca-out")
	}
	return makeCertificates(o.caOut)
}

// jsonText is how the client writes a value into its line template: JSON string contents.
func jsonText(s string) string {
	var sb strings.Builder
	for _, r := range s {
		switch {
		case r == '"':
			sb.WriteString(`\"`)
		case r == '\\':
			sb.WriteString(`\\`)
		case r == '\n':
			sb.WriteString(`\n`)
		case r == '\r':
			sb.WriteString(`\r`)
		case r == '\t':
			sb.WriteString(`\t`)
		case r < 0x20:
			fmt.Fprintf(&sb, `\u%04x`, r)
		default:
			sb.WriteRune(r)
		}
	}
	return sb.String()
}

// request reads one control line as a JSON object of text members. The caller also holds the
// line to the client's fixed template, byte for byte.
func request(line string) (map[string]string, error) {
	var fields map[string]any
	if err := json.Unmarshal([]byte(line), &fields); err != nil {
		return nil, fmt.Errorf("not a JSON object: %v", err)
	}
	out := map[string]string{}
	for k, v := range fields {
		s, ok := v.(string)
		if !ok {
			return nil, fmt.Errorf("member %q is not a string", k)
		}
		out[k] = s
	}
	return out, nil
}

func (p *peer) refuse(conn quic.Connection, control quic.Stream, why string) {
	p.logf("refused: %s", why)
	reply, _ := json.Marshal(map[string]string{"status": "error", "message": why})
	control.Write(append(reply, '\n'))
	control.Close()
	// Let the reply reach the client before the connection goes.
	time.Sleep(200 * time.Millisecond)
	conn.CloseWithError(1, "refused")
}

func (p *peer) serve(conn quic.Connection) {
	p.logf("connection from %v", conn.RemoteAddr())
	control, err := conn.AcceptStream(context.Background())
	if err != nil {
		p.logf("no control stream: %v", err)
		return
	}
	lines := bufio.NewReader(control)
	auth, err := lines.ReadString('\n')
	if err != nil {
		p.logf("auth line: %v", err)
		return
	}
	auth = strings.TrimSuffix(auth, "\n")
	fields, err := request(auth)
	if err != nil || fields["action"] != "auth" {
		p.refuse(conn, control, fmt.Sprintf("expected the auth line, got %q", auth))
		return
	}
	key, hasKey := fields["api_key"]
	if want := `{"action":"auth","api_key":"` + jsonText(key) + `"}`; !hasKey || auth != want {
		p.refuse(conn, control, fmt.Sprintf("auth line %q is not %q", auth, want))
		return
	}
	if p.o.keySet && key != p.o.apiKey {
		p.refuse(conn, control, "invalid api key")
		return
	}
	if _, err := control.Write([]byte(`{"status":"ok"}` + "\n")); err != nil {
		return
	}
	sub, err := lines.ReadString('\n')
	if err != nil {
		p.logf("subscribe line: %v", err)
		return
	}
	sub = strings.TrimSuffix(sub, "\n")
	fields, err = request(sub)
	symbol := fields["symbol"]
	if want := `{"action":"subscribe","symbol":"` + jsonText(symbol) + `"}`; err != nil || sub != want || symbol == "" {
		p.logf("subscribe line %q is not %q", sub, want)
		conn.CloseWithError(2, "bad subscribe line")
		return
	}
	p.logf("subscription for %s", symbol)
	// Later lines (subscribe_luld) are read and left unanswered; this peer has no bands.
	go func() {
		for {
			line, err := lines.ReadString('\n')
			if err != nil {
				return
			}
			p.logf("control line %q", strings.TrimSuffix(line, "\n"))
		}
	}()
	p.feed(conn, symbol)
}

type sender struct {
	p    *peer
	conn quic.Connection
	seq  uint64
}

func (s *sender) next() uint64 {
	seq := s.seq
	s.seq++
	return seq
}

func (s *sender) datagram(envelope []byte) error {
	if err := s.conn.SendMessage(envelope); err != nil {
		return err
	}
	s.p.datagrams.Add(1)
	s.p.envelopes.Add(1)
	return nil
}

// stream sends one envelope on a unidirectional stream of its own: a 4-byte big-endian length,
// the envelope, then the stream's end.
func (s *sender) stream(envelope []byte) error {
	st, err := s.conn.OpenUniStreamSync(s.conn.Context())
	if err != nil {
		return err
	}
	framed := binary.BigEndian.AppendUint32(nil, uint32(len(envelope)))
	framed = append(framed, envelope...)
	if _, err := st.Write(framed); err != nil {
		return err
	}
	if err := st.Close(); err != nil {
		return err
	}
	s.p.streams.Add(1)
	s.p.envelopes.Add(1)
	return nil
}

func (s *sender) send(envelope []byte, on string) error {
	if on == "stream" || (on == "auto" && len(envelope) > s.p.o.datagramMax) {
		return s.stream(envelope)
	}
	if len(envelope) > s.p.o.datagramMax {
		return fmt.Errorf("envelope of %d bytes does not fit a datagram", len(envelope))
	}
	return s.datagram(envelope)
}

func (p *peer) feed(conn quic.Connection, symbol string) {
	s := &sender{p: p, conn: conn, seq: p.o.firstSeq}
	// The snapshot and taking over the changes happen together, so no change falls between
	// an older connection's feed and this one's snapshot.
	p.mu.Lock()
	p.conns++
	id := p.conns
	p.current = id
	snapshot := encodeSnapshot(p.o.style, s.next(), symbol, p.book.rows(bid), p.book.rows(ask))
	p.mu.Unlock()
	if p.o.snapshotDelay > 0 {
		// Only a stream can carry it while the changes go on: it goes on one, late.
		go func() {
			time.Sleep(p.o.snapshotDelay)
			if err := s.stream(snapshot); err != nil {
				p.logf("snapshot: %v", err)
			}
		}()
	} else if err := s.send(snapshot, p.o.snapshotOn); err != nil {
		p.logf("snapshot: %v", err)
		return
	}

	start := time.Now()
	for i := 0; ; i++ {
		if p.o.rate > 0 {
			due := start.Add(time.Duration(float64(i) / p.o.rate * float64(time.Second)))
			if wait := time.Until(due); wait > 0 {
				time.Sleep(wait)
			}
		}
		p.mu.Lock()
		if p.current != id || p.sent >= p.o.count {
			p.mu.Unlock()
			break
		}
		r, op := p.book.step()
		p.sent++
		last := p.sent == p.o.count
		envelope := encodeDepth(p.o.style, s.next(), symbol, r, op)
		p.mu.Unlock()
		if err := s.send(envelope, "auto"); err != nil {
			p.logf("send: %v", err)
			return
		}
		if last {
			p.finish()
		}
	}
	if p.o.count == 0 {
		p.finish()
	}
	<-conn.Context().Done()
	p.logf("connection %d ended", id)
}

func (p *peer) finish() {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.done {
		return
	}
	p.done = true
	if p.o.bookOut != "" {
		if err := p.book.writeText(p.o.bookOut); err != nil {
			log.Fatalf("book-out: %v", err)
		}
	}
	fmt.Printf("done envelopes=%d datagrams=%d streams=%d connections=%d\n",
		p.envelopes.Load(), p.datagrams.Load(), p.streams.Load(), p.conns)
	os.Stdout.Sync()
}
