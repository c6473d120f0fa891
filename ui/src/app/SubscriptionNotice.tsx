// The subscription notice above the home page; not built yet.
export function SubscriptionNotice() {
  return null;
}
