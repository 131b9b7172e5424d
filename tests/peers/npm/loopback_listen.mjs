// Loaded before an npm peer (node --import): whatever address and port the
// tool was told, its first server listens on 127.0.0.1 on a free port, and
// that port is written to the standard output as "PORT <n>".
import net from 'node:net';

const listen = net.Server.prototype.listen;
let announced = false;
net.Server.prototype.listen = function (...args) {
  const done = args.find((arg) => typeof arg === 'function');
  this.once('listening', () => {
    if (announced) return;
    announced = true;
    process.stdout.write(`PORT ${this.address().port}\n`);
  });
  return done ? listen.call(this, 0, '127.0.0.1', done)
              : listen.call(this, 0, '127.0.0.1');
};
