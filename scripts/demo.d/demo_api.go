// The demo's Go service: serves net/http/pprof and a small orders endpoint on
// 127.0.0.1:<first argument>, and spends 70% of one core in checksumOrders during
// the first 30 seconds of every wall-clock minute (the demo's Python worker keeps
// the same schedule, so both cross the process CPU threshold together while the
// two leave a 2-core machine some idle time).
package main

import (
	"fmt"
	"log"
	"net/http"
	_ "net/http/pprof"
	"os"
	"time"
)

var sink uint64

// A hash over n synthetic order ids: plain arithmetic, so the CPU profile charges
// the time to this function and not to a library it calls.
//
//go:noinline
func checksumOrders(n int) uint64 {
	h := uint64(1469598103934665603)
	for i := 0; i < n; i++ {
		h ^= uint64(i)
		h *= 1099511628211
		h = h<<13 | h>>51
	}
	return h
}

func inBurst(t time.Time) bool { return t.Unix()%60 < 30 }

func burn() {
	for {
		if !inBurst(time.Now()) {
			time.Sleep(200 * time.Millisecond)
			continue
		}
		for end := time.Now().Add(70 * time.Millisecond); time.Now().Before(end); {
			sink += checksumOrders(200000)
		}
		time.Sleep(30 * time.Millisecond)
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: demo-api <port>")
		os.Exit(2)
	}
	go burn()
	http.HandleFunc("/api/orders/", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		fmt.Fprintf(w, "{\"checksum\":%d}\n", checksumOrders(1000))
	})
	log.Fatal(http.ListenAndServe("127.0.0.1:"+os.Args[1], nil))
}
