import { useEffect, useState } from 'react';

import { fetchChangelog, fetchNews, type ChangelogEntry, type NewsItem } from './panelRecords';

export interface Panels {
  news: NewsItem[];
  newsLoading: boolean;
  changelog: ChangelogEntry[];
  changelogLoading: boolean;
}

// Both panel lists of one server, fetched together on mount and on every change of id; each settles on its
// own, and a reply for a server no longer shown is dropped.
export function usePanels(serverId: string | undefined): Panels {
  const [news, setNews] = useState<NewsItem[]>([]);
  const [newsLoading, setNewsLoading] = useState(true);
  const [changelog, setChangelog] = useState<ChangelogEntry[]>([]);
  const [changelogLoading, setChangelogLoading] = useState(true);

  useEffect(() => {
    if (serverId === undefined) return;
    let current = true;
    setNewsLoading(true);
    setChangelogLoading(true);
    void fetchNews(serverId).then((items) => {
      if (!current) return;
      setNews(items);
      setNewsLoading(false);
    });
    void fetchChangelog(serverId).then((entries) => {
      if (!current) return;
      setChangelog(entries);
      setChangelogLoading(false);
    });
    return () => {
      current = false;
    };
  }, [serverId]);

  return { news, newsLoading, changelog, changelogLoading };
}
