package main

// The peer's own market: a few positions a side, keyed by position as the relay describes its
// book (an insert or update puts the row at its position, a delete empties it), changed by a
// seeded generator so a run can be repeated.

import (
	"fmt"
	"math/rand"
	"os"
	"sort"
	"strconv"
	"strings"
)

type side int

const (
	bid side = iota
	ask
)

func (s side) text() string {
	if s == bid {
		return "bid"
	}
	return "ask"
}

type row struct {
	side     side
	position int
	venue    string
	cents    int64
	size     int64
}

const (
	opInsert = 0
	opUpdate = 1
	opDelete = 2
)

var venues = []string{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX"}

type book struct {
	levels int
	rng    *rand.Rand
	sides  [2]map[int]row
}

func newBook(levels int, seed int64) *book {
	b := &book{levels: levels, rng: rand.New(rand.NewSource(seed))}
	for s := range b.sides {
		b.sides[s] = map[int]row{}
		for p := 0; p < levels; p++ {
			b.sides[s][p] = b.fresh(side(s), p)
		}
	}
	return b
}

// Two neighbouring positions share a price, so the ladder has levels quoted by two venues.
func (b *book) fresh(s side, position int) row {
	cents := int64(15000 - 1 - position/2)
	if s == ask {
		cents = int64(15000 + 1 + position/2)
	}
	return row{
		side:     s,
		position: position,
		venue:    venues[b.rng.Intn(len(venues))],
		cents:    cents,
		size:     int64(1+b.rng.Intn(40)) * 100,
	}
}

// step makes one change and returns it as the relay would send it.
func (b *book) step() (row, int) {
	s := side(b.rng.Intn(2))
	p := b.rng.Intn(b.levels)
	current, present := b.sides[s][p]
	switch {
	case !present:
		r := b.fresh(s, p)
		b.sides[s][p] = r
		return r, opInsert
	case b.rng.Intn(4) == 0:
		delete(b.sides[s], p)
		// The deleted row's price goes with the delete; its size no longer counts.
		current.size = 0
		return current, opDelete
	default:
		current.size = int64(1+b.rng.Intn(40)) * 100
		if b.rng.Intn(3) == 0 {
			current.venue = venues[b.rng.Intn(len(venues))]
		}
		b.sides[s][p] = current
		return current, opUpdate
	}
}

func (b *book) rows(s side) []row {
	out := make([]row, 0, len(b.sides[s]))
	for _, r := range b.sides[s] {
		out = append(out, r)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].position < out[j].position })
	return out
}

// writeText writes `bid|ask position venue price size` lines, bids first, by position. The
// price is the shortest text that reads back as the same double.
func (b *book) writeText(path string) error {
	var sb strings.Builder
	for _, s := range []side{bid, ask} {
		for _, r := range b.rows(s) {
			fmt.Fprintf(&sb, "%s %d %s %s %d\n", s.text(), r.position, r.venue,
				strconv.FormatFloat(priceOf(r.cents), 'f', -1, 64), r.size)
		}
	}
	// Written whole, then renamed: a reader never sees half a book.
	tmp := path + ".part"
	if err := os.WriteFile(tmp, []byte(sb.String()), 0o644); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}
