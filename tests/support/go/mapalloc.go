// A Go service for diagnosis tests: one goroutine spends its time in indexWords,
// whose own code is small and whose cost lies in the map accesses and allocations
// it makes (runtime.mapassign_faststr, runtime.mallocgc, the garbage collector).
// It serves net/http/pprof on 127.0.0.1 and prints the port on its first line.
package main

import (
	"fmt"
	"net"
	"net/http"
	_ "net/http/pprof"
	"os"
	"strconv"
)

var sink int

//go:noinline
func indexWords(words []string) int {
	m := make(map[string][]byte, 16)
	n := 0
	for i, w := range words {
		b := make([]byte, 48+i%32)
		m[w] = b
		if v, ok := m[words[(i*7)%len(words)]]; ok {
			n += len(v)
		}
	}
	return n + len(m)
}

func main() {
	words := make([]string, 4096)
	for i := range words {
		words[i] = "word-" + strconv.Itoa(i*7919)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Println("listen:", err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	go func() {
		for {
			sink += indexWords(words)
		}
	}()
	http.Serve(ln, nil)
}
