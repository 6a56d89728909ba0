package main

// A small MessagePack writer of our own, so the bytes on the wire owe nothing to the C++ side.
// Two styles: "compact" writes the smallest form of every value, as most encoders do; "wide"
// writes the widest forms MessagePack allows (32-bit map, array and text lengths, 64-bit
// integers, texts as binaries, whole prices as integers), puts "seq" and "type" last and adds a
// key no variant defines. Both are valid MessagePack and a valid envelope.

import (
	"encoding/binary"
	"math"
)

type style int

const (
	compact style = iota
	wide
)

type writer struct {
	style style
	buf   []byte
}

func (w *writer) u8(b byte) { w.buf = append(w.buf, b) }

func (w *writer) u16(v uint16) { w.buf = binary.BigEndian.AppendUint16(w.buf, v) }

func (w *writer) u32(v uint32) { w.buf = binary.BigEndian.AppendUint32(w.buf, v) }

func (w *writer) u64(v uint64) { w.buf = binary.BigEndian.AppendUint64(w.buf, v) }

// A map or array header: the fixed form, or the 16- or 32-bit length after its marker.
func (w *writer) header(n int, fixed, marker16, marker32 byte) {
	switch {
	case w.style == wide:
		w.u8(marker32)
		w.u32(uint32(n))
	case n < 16:
		w.u8(fixed | byte(n))
	case n < 1<<16:
		w.u8(marker16)
		w.u16(uint16(n))
	default:
		w.u8(marker32)
		w.u32(uint32(n))
	}
}

func (w *writer) mapHeader(n int) { w.header(n, 0x80, 0xde, 0xdf) }

func (w *writer) arrayHeader(n int) { w.header(n, 0x90, 0xdc, 0xdd) }

// A key is always a MessagePack string, whatever the style.
func (w *writer) key(s string) {
	n := len(s)
	switch {
	case w.style == wide:
		w.u8(0xdb)
		w.u32(uint32(n))
	case n < 32:
		w.u8(0xa0 | byte(n))
	case n < 1<<8:
		w.u8(0xd9)
		w.u8(byte(n))
	case n < 1<<16:
		w.u8(0xda)
		w.u16(uint16(n))
	default:
		w.u8(0xdb)
		w.u32(uint32(n))
	}
	w.buf = append(w.buf, s...)
}

// A text value: in the wide style a binary holding UTF-8, which the protocol also accepts.
func (w *writer) text(s string) {
	if w.style == wide {
		w.u8(0xc6)
		w.u32(uint32(len(s)))
		w.buf = append(w.buf, s...)
		return
	}
	w.key(s)
}

func (w *writer) uint(v uint64) {
	switch {
	case w.style == wide:
		w.u8(0xcf)
		w.u64(v)
	case v < 128:
		w.u8(byte(v))
	case v < 1<<8:
		w.u8(0xcc)
		w.u8(byte(v))
	case v < 1<<16:
		w.u8(0xcd)
		w.u16(uint16(v))
	case v < 1<<32:
		w.u8(0xce)
		w.u32(uint32(v))
	default:
		w.u8(0xcf)
		w.u64(v)
	}
}

func (w *writer) int(v int64) {
	switch {
	case w.style == wide:
		w.u8(0xd3)
		w.u64(uint64(v))
	case v >= 0:
		w.uint(uint64(v))
	case v >= -32:
		w.u8(byte(v))
	case v >= math.MinInt8:
		w.u8(0xd0)
		w.u8(byte(v))
	case v >= math.MinInt16:
		w.u8(0xd1)
		w.u16(uint16(v))
	case v >= math.MinInt32:
		w.u8(0xd2)
		w.u32(uint32(v))
	default:
		w.u8(0xd3)
		w.u64(uint64(v))
	}
}

// A price in cents: a float64, or in the wide style an integer when it is a whole number.
func (w *writer) price(cents int64) {
	if w.style == wide && cents%100 == 0 {
		w.int(cents / 100)
		return
	}
	w.u8(0xcb)
	w.u64(math.Float64bits(priceOf(cents)))
}

func priceOf(cents int64) float64 { return float64(cents) / 100 }

// envelope writes one data message: "seq", "type" and the variant's members at one level.
// members writes the variant's own members and says how many it wrote.
func (w *writer) envelope(seq uint64, tag string, symbol string, members int, body func()) {
	extra := 0
	if w.style == wide {
		extra = 1
	}
	w.mapHeader(members + 3 + extra)
	head := func() {
		w.key("seq")
		w.uint(seq)
		w.key("type")
		w.text(tag)
	}
	if w.style == compact {
		head()
	}
	w.key("symbol")
	w.text(symbol)
	body()
	if w.style == wide {
		// A member no variant defines, with a nested value, must be skipped whole.
		w.key("relay_note")
		w.mapHeader(1)
		w.key("sent_by")
		w.arrayHeader(2)
		w.text("quicrelay")
		w.u8(0xc0)
		head()
	}
}

func (w *writer) row(r row, withOperation bool, op int) {
	w.key("position")
	w.int(int64(r.position))
	if withOperation {
		w.key("operation")
		w.int(int64(op))
	}
	w.key("side")
	w.text(r.side.text())
	w.key("price")
	w.price(r.cents)
	w.key("size")
	w.int(r.size)
	w.key("exchange")
	w.text(r.venue)
}

func encodeDepth(st style, seq uint64, symbol string, r row, op int) []byte {
	w := writer{style: st}
	w.envelope(seq, "depth", symbol, 6, func() { w.row(r, true, op) })
	return w.buf
}

func encodeSnapshot(st style, seq uint64, symbol string, bids, asks []row) []byte {
	w := writer{style: st}
	w.envelope(seq, "snapshot", symbol, 2, func() {
		for _, side := range []struct {
			name string
			rows []row
		}{{"bids", bids}, {"asks", asks}} {
			w.key(side.name)
			w.arrayHeader(len(side.rows))
			for _, r := range side.rows {
				w.mapHeader(5)
				w.row(r, false, 0)
			}
		}
	})
	return w.buf
}
