// Message passing as a C program: the data is plain, the flag atomic; the
// reader waits for the flag with an acquire load, then reads the data.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

int data;
atomic_int ready = 0;
int seen;

void *writer(void *arg)
{
    data = 42;
    atomic_store_explicit(&ready, 1, memory_order_release);
    return NULL;
}

void *reader(void *arg)
{
    while (atomic_load_explicit(&ready, memory_order_acquire) == 0) {
    }
    seen = data;
    return NULL;
}

int main(void)
{
    pthread_t w, r;
    pthread_create(&w, NULL, writer, NULL);
    pthread_create(&r, NULL, reader, NULL);
    pthread_join(w, NULL);
    pthread_join(r, NULL);
    assert(seen == 42);
    return 0;
}
