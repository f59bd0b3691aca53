// A Go program without a profiling endpoint whose hot loop is a small function the
// compiler inlines into main.main: its samples fall in main.main's code.
package main

import (
	"fmt"
	"os"
)

var sink uint64

func mixBits(x uint64) uint64 {
	x ^= x >> 33
	x *= 0xff51afd7ed558ccd
	x ^= x >> 29
	return x
}

func main() {
	fmt.Println(os.Getpid())
	s := uint64(len(os.Args))
	for i := uint64(0); ; i++ {
		s += mixBits(s + i)
		if s == 42 {
			break
		}
	}
	sink = s
}
