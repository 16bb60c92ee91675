// The object that carries the precompiled headers (precompiled.h) for the other targets to reuse.
