// quorvel-bench-server: the member operations on a database server on 127.0.0.1, beside the
// same statements sent directly through the client library. Starts a private server (as the
// tests do, but flushing every commit to the disk as a shop's server does) and fills it once
// per size.
//
//   quorvel-bench-server [--sizes=10000,1000000] [--smoke] [Google Benchmark flags]
//
// Steps:
//   charge/N      one money charge through the storage: begin, member locked and read, member
//                 written, history entry chained and appended, operation id, commit; limit: the
//                 same statements through the client library in one transaction
//   lookup/N      a card number looked up (member, position and count); limit: the member's
//                 row by card alone
//   counters/K    K counters (threads, one connection each) charging different cards for a
//                 fixed time: charges per second; counter "speedup" against one counter
#include "server/ServerStorage.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/PgServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace quorvel;
using namespace quorvel::server;
using namespace quorvel::test;

namespace {

struct Size {
    int n = 0;
    ServerDb db;
    qint64 firstId = 0;
};

// n money cards "30000001"… made by the server itself (fast), then the tables' statistics.
bool fill(Size& s) {
    ServerStorage st(s.db.conninfo(), QStringLiteral("bench"), s.db.password);
    if (st.connect() != Failure::None)
        return false;
    const PgConnection c = s.db.connect();
    const PgResult r = c.exec("INSERT INTO members (card, name, gender, phone, type, visits, balance, "
                              "operator, points, sign_up, swipes) "
                              "SELECT (30000000 + g)::text, '会员' || g, '女', (13800000000 + g)::text, "
                              "'储蓄卡', '0', '1000000', '店长', "
                              "'0', '2026年12月13日', '0' FROM generate_series(1, $1) g",
                              Params().integer(s.n));
    if (!r.ok()) {
        std::fprintf(stderr, "fill: %s\n", qPrintable(r.message()));
        return false;
    }
    if (!c.exec("INSERT INTO member_blocks (block, n) SELECT id / 1024, count(*) FROM members GROUP BY 1 ON "
                "CONFLICT (block) DO UPDATE SET n = EXCLUDED.n")
             .ok())
        return false;
    // The direct statements' own chain (their check values are not real ones).
    if (!c.exec("INSERT INTO counter_chains (counter, start, chain) VALUES ('direct', '', '')").ok())
        return false;
    c.exec("VACUUM ANALYZE members");
    c.exec("VACUUM ANALYZE member_blocks");
    s.firstId = c.exec("SELECT min(id) FROM members").integer(0, 0);
    return true;
}

// The limit of a charge: the same statements, sent directly, in one transaction.
bool directCharge(const PgConnection& c, qint64 id) {
    if (!c.exec("BEGIN").ok() ||
        !c.exec("INSERT INTO operations (op_id, counter) VALUES (gen_random_uuid()::text, 'bench')").ok())
        return false;
    const PgResult m =
        c.exec("SELECT id, card, name, gender, phone, type, visits, balance, operator, points, sign_up, "
               "swipes FROM members WHERE id = $1 FOR UPDATE",
               Params().integer(id));
    const qint64 balance = m.bytes(0, 7).toLongLong() - 1;
    const qint64 swipes = m.bytes(0, 11).toLongLong() + 1;
    const bool ok =
        m.ok() &&
        c.exec("UPDATE members SET card = $2, name = $3, gender = $4, phone = $5, type = $6, visits = $7, "
               "balance = $8, operator = $9, points = $10, sign_up = $11, swipes = $12 WHERE id = $1",
               Params()
                   .integer(id)
                   .text(m.text(0, 1))
                   .text(m.text(0, 2))
                   .text(m.text(0, 3))
                   .text(m.text(0, 4))
                   .text(m.text(0, 5))
                   .text(m.text(0, 6))
                   .integer(balance)
                   .text(m.text(0, 8))
                   .text(m.text(0, 9))
                   .text(m.text(0, 10))
                   .integer(swipes))
            .ok() &&
        c.exec("SELECT chain FROM counter_chains WHERE counter = 'direct' FOR UPDATE").ok() &&
        c.exec("WITH h AS (INSERT INTO history (time, operator, card, name, kind, amount, visits_before, "
               "visits_after, balance_before, balance_after, points_before, points_after, changes, chain, "
               "counter, chain_of) "
               "VALUES ('2026-12-13 09:00:00', '店员', $1, $2, '刷卡', '1', '0', '0', $3, $4, '0', '0', '', "
               "$5, 'direct', 'direct')) UPDATE counter_chains SET chain = $5 WHERE counter = 'direct'",
               Params()
                   .text(m.text(0, 1))
                   .text(m.text(0, 2))
                   .integer(balance + 1)
                   .integer(balance)
                   .text(QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")))
            .ok();
    return ok && c.exec("COMMIT").ok();
}

double seconds(const std::function<bool()>& fn, bool* ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = fn() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A step of ours beside its limit (the same work sent directly), both timed in each iteration
// on the same member; the time reported is ours, with the limit and the ratio as counters.
using Step = std::function<bool(ServerStorage& ours, const PgConnection& direct, qint64 i)>;
void registerBeside(const std::string& name, Size* sp, const char* failure, Step ours, Step limit) {
    benchmark::RegisterBenchmark(
        name.c_str(),
        [sp, failure, ours, limit](benchmark::State& state) {
            ServerStorage st(sp->db.conninfo(), QStringLiteral("bench"), sp->db.password);
            const PgConnection direct = sp->db.connect();
            double oursTotal = 0, limitTotal = 0;
            bool ok = st.connect() == Failure::None && direct.isOk();
            qint64 i = 0;
            for (auto _ : state) {
                const double a = seconds([&] { return ours(st, direct, i); }, &ok);
                const double b = seconds([&] { return limit(st, direct, i); }, &ok);
                ++i;
                if (!ok) {
                    state.SkipWithError(failure);
                    break;
                }
                state.SetIterationTime(a);
                oursTotal += a;
                limitTotal += b;
            }
            if (limitTotal > 0) {
                state.counters["limit_us"] = limitTotal / double(state.iterations()) * 1e6;
                state.counters["ratio"] = oursTotal / limitTotal;
            }
        })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void registerSize(Size& s) {
    Size* sp = &s;
    registerBeside(
        "charge/" + std::to_string(s.n), sp, "a charge failed",
        [sp](ServerStorage& st, const PgConnection&, qint64 i) {
            return chargeMoney(st, sp->firstId + (i % 10), 1, QStringLiteral("店员")) == Charged::Done;
        },
        [sp](ServerStorage&, const PgConnection& direct, qint64 i) {
            return directCharge(direct, sp->firstId + (i % 10) + 10);
        });
    // Among the last members: the position is the most work there.
    const auto card = [sp](qint64 i) { return QString::number(30000000 + sp->n - (i % 10)); };
    registerBeside(
        "lookup/" + std::to_string(s.n), sp, "a lookup failed",
        [card](ServerStorage& st, const PgConnection&, qint64 i) {
            return bool(st.findMember(storage::Key::Card, card(i)).found);
        },
        [card](ServerStorage&, const PgConnection& direct, qint64 i) {
            return direct.exec("SELECT * FROM members WHERE card = $1", Params().text(card(i))).rows() == 1;
        });
}

std::atomic<double> g_oneCounter{0};

void registerCounters(Size& s, bool smoke) {
    Size* sp = &s;
    for (int k : {1, 4}) {
        benchmark::RegisterBenchmark(
            ("counters/" + std::to_string(k)).c_str(),
            [sp, k, smoke](benchmark::State& state) {
                for (auto _ : state) {
                    std::atomic<int> done{0}, failed{0};
                    std::atomic<bool> stop{false};
                    std::vector<std::thread> threads;
                    for (int t = 0; t < k; ++t)
                        threads.emplace_back([&, t] {
                            ServerStorage st(sp->db.conninfo(), QStringLiteral("柜台%1").arg(t),
                                             sp->db.password);
                            const qint64 id = sp->firstId + 100 + t;
                            while (!stop)
                                (chargeMoney(st, id, 1, QStringLiteral("店员")) == Charged::Done ? done
                                                                                                 : failed)++;
                        });
                    std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 200 : 3000));
                    stop = true;
                    for (std::thread& t : threads)
                        t.join();
                    const double rate = done / (smoke ? 0.2 : 3.0);
                    state.counters["charges_per_s"] = rate;
                    state.counters["failed"] = double(failed.load());
                    if (k == 1)
                        g_oneCounter = rate;
                    else if (g_oneCounter > 0)
                        state.counters["speedup"] = rate / g_oneCounter;
                }
            })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<int> sizes{10000, 1000000};
    bool smoke = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a.startsWith(QLatin1String("--sizes="))) {
            sizes.clear();
            for (const QString& n : a.mid(8).split(QLatin1Char(',')))
                sizes.push_back(n.toInt());
        } else if (a == QLatin1String("--smoke")) {
            smoke = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    static char minTime[] = "--benchmark_min_time=0.01";
    if (smoke) {
        sizes = {1000};
        rest.push_back(minTime);
    }
    int benchArgc = int(rest.size());
    benchmark::Initialize(&benchArgc, rest.data());

    QString why;
    PgServer* server = PgServer::shared(&why, PgServer::Disk::Synced);
    if (!server) {
        std::fprintf(stderr, "no server: %s\n", qPrintable(why));
        return 1;
    }
    std::vector<std::unique_ptr<Size>> made;
    for (int n : sizes) {
        auto s = std::make_unique<Size>();
        s->n = n;
        s->db = freshDatabase(server);
        if (s->db.database.isEmpty() || !fill(*s)) {
            std::fprintf(stderr, "cannot fill %d members\n", n);
            return 1;
        }
        registerSize(*s);
        made.push_back(std::move(s));
    }
    registerCounters(*made.front(), smoke);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PgServer::shutdown();
    return 0;
}
