// Two threads each add 1 to a shared counter twice, in a loop, by an atomic
// load and then an atomic store. Can an increment be lost?
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

atomic_int stored = 0;

void *worker(void *arg)
{
    for (int i = 0; i < 2; i++) {
        int seen = atomic_load(&stored);
        atomic_store(&stored, seen + 1);
    }
    return NULL;
}

int main(void)
{
    pthread_t a, b;
    pthread_create(&a, NULL, worker, NULL);
    pthread_create(&b, NULL, worker, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    assert(stored <= 4);   // never more than the four increments
    assert(stored == 4);
    return 0;
}
