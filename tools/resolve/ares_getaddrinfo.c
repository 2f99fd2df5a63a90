/* Host names for the statically linked camera tools.
 *
 * A static glibc looks host names up through its NSS modules, which it
 * loads at run time from the C library of the very version it was linked
 * with; a camera with an older glibc, with musl or with uClibc-ng has none
 * of them, and every broker or server name would fail to resolve. The
 * static link sends every getaddrinfo() and freeaddrinfo() of the program
 * and of the libraries linked into it (libmosquitto, cpp-httplib) here
 * (-Wl,--wrap=getaddrinfo,--wrap=freeaddrinfo), and c-ares answers from
 * /etc/hosts and the name servers in /etc/resolv.conf, which every camera
 * has whatever its C library.
 *
 * Each call has a c-ares channel of its own, so that calls from several
 * threads need no lock; the tools resolve a name a few times per run. */
#define _GNU_SOURCE  /* EAI_ADDRFAMILY */
#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result);
void __wrap_freeaddrinfo(struct addrinfo* list);

struct lookup {
    int done;
    int status;
    struct ares_addrinfo* answer;
};

static pthread_once_t library_once = PTHREAD_ONCE_INIT;
static int library_status = ARES_ENOTINITIALIZED;

static void init_library(void) {
    library_status = ares_library_init(ARES_LIB_INIT_ALL);
}

static void on_answer(void* arg, int status, int timeouts, struct ares_addrinfo* answer) {
    (void)timeouts;
    struct lookup* lookup = arg;
    lookup->done = 1;
    lookup->status = status;
    lookup->answer = answer;
}

/* One node of the result, its address in the same block, as
 * __wrap_freeaddrinfo frees it. */
static struct addrinfo* new_node(int family, int socktype, int protocol, const struct sockaddr* address,
                                 socklen_t length) {
    if (length > (socklen_t)sizeof(struct sockaddr_storage)) {
        return NULL;
    }
    struct addrinfo* node = calloc(1, sizeof(struct addrinfo) + sizeof(struct sockaddr_storage));
    if (node == NULL) {
        return NULL;
    }
    node->ai_family = family;
    node->ai_socktype = socktype;
    node->ai_protocol = protocol;
    node->ai_addrlen = length;
    node->ai_addr = (struct sockaddr*)(node + 1);
    memcpy(node->ai_addr, address, length);
    return node;
}

static int port_of(const char* service, const struct addrinfo* hints, unsigned short* port) {
    *port = 0;
    if (service == NULL || *service == '\0') {
        return 0;
    }
    char* end = NULL;
    errno = 0;
    const unsigned long value = strtoul(service, &end, 10);
    if (*end == '\0' && errno == 0 && value <= 65535) {
        *port = (unsigned short)value;
        return 0;
    }
    /* Service names would need /etc/services through NSS; the tools give
     * ports as numbers. */
    (void)hints;
    return EAI_SERVICE;
}

/* No host: the wildcard address (AI_PASSIVE) or the loopback address. */
static int no_host(const struct addrinfo* hints, unsigned short port, struct addrinfo** result) {
    const int family = hints != NULL ? hints->ai_family : AF_UNSPEC;
    const int passive = hints != NULL && (hints->ai_flags & AI_PASSIVE);
    const int socktype = hints != NULL ? hints->ai_socktype : 0;
    const int protocol = hints != NULL ? hints->ai_protocol : 0;
    struct addrinfo* head = NULL;
    struct addrinfo** tail = &head;
    if (family == AF_UNSPEC || family == AF_INET6) {
        struct sockaddr_in6 v6;
        memset(&v6, 0, sizeof v6);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = passive ? in6addr_any : in6addr_loopback;
        if ((*tail = new_node(AF_INET6, socktype, protocol, (struct sockaddr*)&v6, sizeof v6)) == NULL) {
            __wrap_freeaddrinfo(head);
            return EAI_MEMORY;
        }
        tail = &(*tail)->ai_next;
    }
    if (family == AF_UNSPEC || family == AF_INET) {
        struct sockaddr_in v4;
        memset(&v4, 0, sizeof v4);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
        if ((*tail = new_node(AF_INET, socktype, protocol, (struct sockaddr*)&v4, sizeof v4)) == NULL) {
            __wrap_freeaddrinfo(head);
            return EAI_MEMORY;
        }
    }
    if (head == NULL) {
        return EAI_FAMILY;
    }
    *result = head;
    return 0;
}

/* An address written out (192.0.2.1, 2001:db8::1) is its own answer, as
 * with glibc: c-ares would ask the name servers about it first, and where
 * none answers (a camera's network without one) that takes over a minute. */
static int numeric_host(const char* node, const struct addrinfo* hints, unsigned short port,
                        struct addrinfo** result) {
    const int family = hints != NULL ? hints->ai_family : AF_UNSPEC;
    const int socktype = hints != NULL ? hints->ai_socktype : 0;
    const int protocol = hints != NULL ? hints->ai_protocol : 0;
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof v4);
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof v6);
    struct addrinfo* found = NULL;
    if (inet_pton(AF_INET, node, &v4.sin_addr) == 1) {
        if (family != AF_UNSPEC && family != AF_INET) {
            return EAI_ADDRFAMILY;
        }
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        found = new_node(AF_INET, socktype, protocol, (struct sockaddr*)&v4, sizeof v4);
    } else if (inet_pton(AF_INET6, node, &v6.sin6_addr) == 1) {
        if (family != AF_UNSPEC && family != AF_INET6) {
            return EAI_ADDRFAMILY;
        }
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        found = new_node(AF_INET6, socktype, protocol, (struct sockaddr*)&v6, sizeof v6);
    } else {
        return EAI_NONAME;
    }
    if (found == NULL) {
        return EAI_MEMORY;
    }
    if (hints != NULL && (hints->ai_flags & AI_CANONNAME)) {
        found->ai_canonname = strdup(node);
        if (found->ai_canonname == NULL) {
            __wrap_freeaddrinfo(found);
            return EAI_MEMORY;
        }
    }
    *result = found;
    return 0;
}

static int error_of(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
            return EAI_NONAME;
        case ARES_ENOMEM:
            return EAI_MEMORY;
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
        case ARES_ESERVFAIL:
            return EAI_AGAIN;
        default:
            return EAI_FAIL;
    }
}

/* Runs the channel until its one query has answered. */
static void wait_for(ares_channel channel, const struct lookup* lookup) {
    while (!lookup->done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        struct pollfd fds[ARES_GETSOCK_MAXNUM];
        int count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            if (ARES_GETSOCK_READABLE(mask, i) || ARES_GETSOCK_WRITABLE(mask, i)) {
                fds[count].fd = sockets[i];
                fds[count].events = (short)((ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                                            (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0));
                fds[count].revents = 0;
                ++count;
            }
        }
        struct timeval limit;
        struct timeval* left = ares_timeout(channel, NULL, &limit);
        const int milliseconds = left != NULL ? (int)(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
        const int ready = poll(fds, (nfds_t)count, milliseconds);
        if (ready < 0 && errno != EINTR) {
            ares_cancel(channel);
            continue;
        }
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  /* time-outs */
            continue;
        }
        for (int i = 0; i < count; ++i) {
            ares_process_fd(channel, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
}

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result) {
    if (result == NULL) {
        return EAI_FAIL;
    }
    *result = NULL;
    unsigned short port = 0;
    const int service_status = port_of(service, hints, &port);
    if (service_status != 0) {
        return service_status;
    }
    if (node == NULL) {
        return no_host(hints, port, result);
    }
    const int numeric = numeric_host(node, hints, port, result);
    if (numeric != EAI_NONAME || (hints != NULL && (hints->ai_flags & AI_NUMERICHOST))) {
        return numeric;
    }
    pthread_once(&library_once, init_library);
    if (library_status != ARES_SUCCESS) {
        return EAI_FAIL;
    }
    ares_channel channel;
    if (ares_init(&channel) != ARES_SUCCESS) {
        return EAI_FAIL;
    }
    struct ares_addrinfo_hints query;
    memset(&query, 0, sizeof query);
    if (hints != NULL) {
        query.ai_family = hints->ai_family;
        query.ai_socktype = hints->ai_socktype;
        query.ai_protocol = hints->ai_protocol;
        query.ai_flags = hints->ai_flags & AI_NUMERICHOST ? ARES_AI_NUMERICHOST : 0;
    }
    struct lookup lookup = {0, ARES_ENOTFOUND, NULL};
    /* The port goes in below, as a number, without /etc/services. */
    ares_getaddrinfo(channel, node, NULL, &query, on_answer, &lookup);
    wait_for(channel, &lookup);
    ares_destroy(channel);
    if (lookup.status != ARES_SUCCESS) {
        if (lookup.answer != NULL) {
            ares_freeaddrinfo(lookup.answer);
        }
        return error_of(lookup.status);
    }
    struct addrinfo* head = NULL;
    struct addrinfo** tail = &head;
    int status = 0;
    for (const struct ares_addrinfo_node* found = lookup.answer->nodes; found != NULL; found = found->ai_next) {
        const int socktype = hints != NULL && hints->ai_socktype != 0 ? hints->ai_socktype : found->ai_socktype;
        const int protocol = hints != NULL && hints->ai_protocol != 0 ? hints->ai_protocol : found->ai_protocol;
        struct addrinfo* copy = new_node(found->ai_family, socktype, protocol, found->ai_addr, found->ai_addrlen);
        if (copy == NULL) {
            status = EAI_MEMORY;
            break;
        }
        if (copy->ai_family == AF_INET) {
            ((struct sockaddr_in*)copy->ai_addr)->sin_port = htons(port);
        } else if (copy->ai_family == AF_INET6) {
            ((struct sockaddr_in6*)copy->ai_addr)->sin6_port = htons(port);
        }
        *tail = copy;
        tail = &copy->ai_next;
    }
    if (status == 0 && head != NULL && hints != NULL && (hints->ai_flags & AI_CANONNAME)) {
        const char* name = lookup.answer->cnames != NULL ? lookup.answer->cnames->name : node;
        head->ai_canonname = strdup(name);
        if (head->ai_canonname == NULL) {
            status = EAI_MEMORY;
        }
    }
    ares_freeaddrinfo(lookup.answer);
    if (status == 0 && head == NULL) {
        status = EAI_NONAME;
    }
    if (status != 0) {
        __wrap_freeaddrinfo(head);
        return status;
    }
    *result = head;
    return 0;
}

void __wrap_freeaddrinfo(struct addrinfo* list) {
    while (list != NULL) {
        struct addrinfo* next = list->ai_next;
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}
